// The file handler behind the real server: what reaches the client over a socket, where bodies go
// out copied as they are sent and long listings are chunked.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "fileserver/file_server.h"
#include "fileserver/test/descriptors.h"
#include "fileserver/test/settled.h"
#include "http/server.h"
#include "http/test/test_client.h"
#include "tests/temp_dir.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;

class OverSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = std::make_unique<FileServer>(root_);
    site_ = std::make_unique<StripPrefix>("/app/", *files_);
    server_ = std::make_unique<http::Server>("127.0.0.1:0", *site_, http::ServerOptions{2});
    ASSERT_FALSE(server_->listen());
    serve_thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serve_thread_.join();
  }

  void put(const std::string& name, const std::string& content) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }
  // Sends one raw request on a connection of its own and reads one answer. Set head for a HEAD
  // request, whose answer states a Content-Length but has no body to wait for. The result can be
  // empty, so callers assert it before using it.
  std::optional<http::testing::Response> fetch(const std::string& request, bool head = false) {
    http::testing::Client client(server_->port());
    EXPECT_TRUE(client.send(request));
    return client.read_response(head);
  }

  tests::TempDir dir_{"fileserver_socket_test"};
  std::string root_ = dir_.str();
  std::unique_ptr<FileServer> files_;
  std::unique_ptr<StripPrefix> site_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_thread_;
};

TEST_F(OverSocketTest, LargeFileArrivesByteExact) {
  std::string content(5 << 20, '\0');
  // The fixed seed gives the same bytes on every run, and varied bytes reveal a block that is
  // repeated or out of place, which a constant fill would hide.
  std::mt19937 gen(7);
  for (char& c : content) c = static_cast<char>(gen());
  put("big.bin", content);

  auto r = fetch("GET /app/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->get("Content-Length"), std::to_string(content.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(r->body == content);

  // Both ends of a byte range are inclusive: 1000000-1999999 is 1,000,000 bytes. The total after
  // the slash is 5 << 20, or 5,242,880.
  auto part = fetch("GET /app/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000000-1999999\r\n\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->code, 206);
  EXPECT_EQ(part->get("Content-Range"), "bytes 1000000-1999999/5242880");
  EXPECT_TRUE(part->body == content.substr(1000000, 1000000));
}

TEST_F(OverSocketTest, MultipartLengthMatchesTheBytesSent) {
  put("abc.txt", "abcdefghijklmnopqrstuvwxyz");
  http::testing::Client client(server_->port());
  // Two requests on one connection: a wrong Content-Length would spoil the second answer.
  ASSERT_TRUE(
      client.send("GET /app/abc.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-2,-2\r\n\r\n"
                  "GET /app/abc.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto multi = client.read_response();
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->code, 206);
  // The boundary is read from the answer, then used to build the exact body expected below.
  std::string boundary = multi->get("Content-Type")->substr(std::string("multipart/byteranges; boundary=").size());
  // The file has 26 bytes, so the suffix range -2 covers offsets 24 to 25, "yz", while 0-2 gives
  // "abc".
  EXPECT_EQ(multi->body, "--" + boundary +
                             "\r\nContent-Range: bytes 0-2/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc"
                             "\r\n--" +
                             boundary +
                             "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nyz"
                             "\r\n--" +
                             boundary + "--\r\n");
  auto whole = client.read_response();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->code, 200);
  EXPECT_EQ(whole->body, "abcdefghijklmnopqrstuvwxyz");
}

TEST_F(OverSocketTest, HeadAndErrorsOnTheWire) {
  put("b.txt", "bee");
  auto head = fetch("HEAD /app/b.txt HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->code, 200);
  EXPECT_EQ(head->get("Content-Length"), "3");

  auto missing = fetch("GET /app/nope HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, 404);
  // The 18 characters of the message and its newline make 19.
  EXPECT_EQ(missing->get("Content-Length"), "19");
  EXPECT_EQ(missing->body, "404 page not found\n");

  // The test creates no index.html, so the redirect depends on the name alone. The relative
  // Location keeps the query and needs no knowledge of the /app/ prefix.
  auto redirect = fetch("GET /app/index.html?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->code, 301);
  EXPECT_EQ(redirect->get("Location"), "./?a=1");
  EXPECT_EQ(redirect->get("Content-Length"), "0");
}

TEST_F(OverSocketTest, LongListingIsChunked) {
  // Numbering from 100 to 179 keeps the names equally long, so their text order is also their
  // numeric order and 179 must end the listing.
  for (int i = 0; i < 80; ++i) put("entry-with-a-fairly-long-name-" + std::to_string(100 + i), "x");
  auto r = fetch("GET /app/ HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_TRUE(r->chunked);
  // Each 33-character name appears twice in its line, so 80 entries take at least 5,280 bytes.
  EXPECT_GT(r->body.size(), 2048u);
  EXPECT_TRUE(r->body.starts_with("<!doctype html>\n"));
  EXPECT_TRUE(r->body.ends_with(
      "<a href=\"entry-with-a-fairly-long-name-179\">entry-with-a-fairly-long-name-179</a>\n</pre>\n"));
}

// The server's threads keep files open between requests, and let go of them once unused with no
// request needed: neither a deleted file nor one replaced by rename stays held.
TEST_F(OverSocketTest, UnusedFilesAreClosedWithoutARequest) {
  put("deleted.bin", std::string(1 << 20, 'd'));
  put("renamed.txt", "old");
  put("new.tmp", "new");
  ASSERT_TRUE(testing::wait_until_settled(root_));  // old enough to be kept open
  for (int i = 0; i < 4; ++i) {                     // connections go to each thread in turn
    auto big = fetch("GET /app/deleted.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(big);
    ASSERT_EQ(big->body.size(), 1u << 20);
    auto small = fetch("GET /app/renamed.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(small);
    ASSERT_EQ(small->body, "old");
  }
  ASSERT_GE(testing::descriptors_below(root_, false), 2u) << "the files are kept open";

  fs::remove(root_ + "/deleted.bin");
  fs::rename(root_ + "/new.tmp", root_ + "/renamed.txt");
  // Both files are now held without a name: one was deleted, and the rename put another inode in
  // place of the old renamed.txt.
  ASSERT_GE(testing::descriptors_below(root_, true), 2u);
  // Let go once unused for OpenFileCache::kIdle, by the sweep.
  tests::wait_until([&] { return testing::descriptors_below(root_, true) == 0; });
  // No request is sent after the files change, so only the server itself can have closed these
  // descriptors.
  EXPECT_EQ(testing::descriptors_below(root_, true), 0u);
  EXPECT_EQ(testing::descriptors_below(root_, false), 0u) << "and the rest goes too";
}

}  // namespace
}  // namespace fileserver
