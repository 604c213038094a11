/*
 * Builds a sockaddr_un from the socket name in the environment, with a length that depends on the
 * kind of name, and sends the state through a datagram socket opened anew on every call, so
 * nothing is kept between calls.
 */
#include "notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/unique_fd.h"

namespace notify {

int send(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return 0;
  const std::string_view name(env);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (name[0] == '@') {
    // Abstract: a leading NUL, then the name without a terminator; the length counts it exactly.
    if (name.size() > sizeof addr.sun_path) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
    // The '@' is counted in place of the NUL: "@abc" gives the offset plus 4.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else if (name[0] == '/') {
    // Equality is refused here because a path also needs its terminator, which the zeroed addr
    // supplies.
    if (name.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  } else {
    return -EAFNOSUPPORT;
  }

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return -errno;
  const ssize_t n =
      ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  if (n < 0) return -errno;
  if (static_cast<size_t>(n) != state.size()) return -EMSGSIZE;
  return 1;
}

}  // namespace notify
