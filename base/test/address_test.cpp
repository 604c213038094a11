#include "base/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

sockaddr_in in4(const char* text, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
  return a;
}

sockaddr_in6 in6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
  return a;
}

template <typename T>
base::Address from(const T& sa) {
  return base::Address::from(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// Both text forms of every kind of address the service meets: the listener's, an accepted peer's
// (an IPv4 client of a dual-stack listener comes as an IPv4-mapped IPv6 address), and none.
TEST(Address, TextForms) {
  const struct {
    const char* what;
    base::Address a;
    const char* host;
    const char* with_port;
  } cases[] = {
      {"IPv4", from(in4("192.0.2.7", 51234)), "192.0.2.7", "192.0.2.7:51234"},
      {"IPv4, every interface, port 0", from(in4("0.0.0.0", 0)), "0.0.0.0", "0.0.0.0:0"},
      {"IPv6 loopback", from(in6("::1", 80)), "::1", "[::1]:80"},
      {"IPv6, every interface", from(in6("::", 8080)), "::", "[::]:8080"},
      {"IPv6, zeros shortened", from(in6("2001:0db8:0:0:0:0:0:1", 443)), "2001:db8::1", "[2001:db8::1]:443"},
      {"IPv4-mapped: the IPv4 client of a dual-stack socket", from(in6("::ffff:10.1.2.3", 8)), "10.1.2.3",
       "10.1.2.3:8"},
      {"IPv4-compatible is not mapped", from(in6("::10.1.2.3", 8)), "::10.1.2.3", "[::10.1.2.3]:8"},
      {"a scope that names no interface, as its number", from(in6("fe80::1", 80, 999999)), "fe80::1",
       "[fe80::1%999999]:80"},
      {"a scope on an address that is not link-local, as its number", from(in6("2001:db8::1", 80, 1)), "2001:db8::1",
       "[2001:db8::1%1]:80"},
      {"highest port", from(in4("127.0.0.1", 65535)), "127.0.0.1", "127.0.0.1:65535"},
      {"unknown", base::Address(), "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a.host_text(), c.host);
    EXPECT_EQ(c.a.text(), c.with_port);
    std::string out = "at ";
    c.a.append_to(out);
    EXPECT_EQ(out, std::string("at ") + c.with_port);
  }
}

// The loopback interface is the one whose number is sure to have a name.
TEST(Address, LinkLocalScopeIsTheInterfaceName) {
  const unsigned lo = ::if_nametoindex("lo");
  if (lo == 0) GTEST_SKIP() << "no loopback interface";
  EXPECT_EQ(from(in6("fe80::1", 8080, lo)).text(), "[fe80::1%lo]:8080");
  EXPECT_EQ(from(in6("ff02::1", 8080, lo)).text(), "[ff02::1%lo]:8080");
  EXPECT_EQ(from(in6("fe80::1", 8080, lo)).host_text(), "fe80::1");
}

TEST(Address, FromAndToSockaddr) {
  const sockaddr_in a4 = in4("192.0.2.7", 80);
  const sockaddr_in6 a6 = in6("fe80::1", 443, 3);
  const base::Address b4 = from(a4);
  const base::Address b6 = from(a6);
  ASSERT_TRUE(b4.known());
  ASSERT_TRUE(b6.known());
  EXPECT_EQ(b4.family(), AF_INET);
  EXPECT_EQ(b6.family(), AF_INET6);
  EXPECT_EQ(b4.port(), 80);
  EXPECT_EQ(b6.port(), 443);
  EXPECT_EQ(b6.scope_id(), 3u);
  // What goes to bind(2) is the sockaddr that came in, byte for byte.
  ASSERT_EQ(b4.size(), sizeof a4);
  EXPECT_EQ(std::memcmp(b4.sockaddr_ptr(), &a4, sizeof a4), 0);
  ASSERT_EQ(b6.size(), sizeof a6);
  EXPECT_EQ(std::memcmp(b6.sockaddr_ptr(), &a6, sizeof a6), 0);
  EXPECT_EQ(base::Address::from(b6.sockaddr_ptr(), b6.size()), b6);
  // Made from its parts, the same address.
  EXPECT_EQ(base::Address::v4(a4.sin_addr, 80), b4);
  EXPECT_EQ(base::Address::v6(a6.sin6_addr, 443, 3), b6);

  // Anything else is unknown, and has no bytes for bind.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const base::Address cases[] = {
      base::Address::from(nullptr, 0),
      from(un),
      base::Address::from(reinterpret_cast<const sockaddr*>(&a4), sizeof a4 - 1),
      base::Address::from(reinterpret_cast<const sockaddr*>(&a6), sizeof(sockaddr_in)),
  };
  for (const base::Address& a : cases) {
    EXPECT_FALSE(a.known());
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a, base::Address());
  }
}

TEST(Address, Comparison) {
  const base::Address a = from(in4("192.0.2.7", 80));
  EXPECT_EQ(a, from(in4("192.0.2.7", 80)));
  EXPECT_NE(a, from(in4("192.0.2.7", 81)));
  EXPECT_NE(a, from(in4("192.0.2.8", 80)));
  EXPECT_NE(a, base::Address());
  // An IPv4 address and its mapped form are two addresses with the same bytes16().
  const base::Address mapped = from(in6("::ffff:192.0.2.7", 80));
  EXPECT_NE(a, mapped);
  EXPECT_EQ(a.bytes16(), mapped.bytes16());
  EXPECT_TRUE(mapped.v4_mapped());
  EXPECT_FALSE(a.v4_mapped());
  EXPECT_NE(from(in6("fe80::1", 80, 1)), from(in6("fe80::1", 80, 2)));
  EXPECT_EQ(from(in6("fe80::1", 80, 1)), from(in6("fe80::1", 80, 1)));
}

TEST(Address, Parse) {
  const struct {
    const char* text;
    const char* parsed;  // nullptr: none
  } cases[] = {
      {"192.0.2.7", "192.0.2.7:7"},
      {"2001:db8::1", "[2001:db8::1]:7"},
      {"::ffff:10.1.2.3", "10.1.2.3:7"},
      {"", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%lo", nullptr},
      {"192.0.2.7:80", nullptr},
      {"192.0.2", nullptr},
      {"localhost", nullptr},
      {"1111:2222:3333:4444:5555:6666:255.255.255.255x", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<base::Address> a = base::Address::parse(c.text, 7);
    if (c.parsed == nullptr) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->text(), c.parsed);
    }
  }
}

}  // namespace
