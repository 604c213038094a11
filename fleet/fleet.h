#pragma once
// fleet/: what the operator's command quorpy-site needs to read and reset every instance behind
// HAProxy: the backend's servers from the runtime API's "show servers state" dump, one plain
// HTTP/1.1 exchange with an instance, and the visit count of its admin page.
//
// Every function reports a failure as a text for the operator (in `error` or the result's error),
// never by an exception.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

// One server line of a backend: its name in HAProxy and the address the proxy sends requests to.
struct Server {
  std::string name;
  std::string addr;  // a numeric IPv4 or IPv6 address, as HAProxy prints it
  std::uint16_t port = 0;
  bool operator==(const Server&) const = default;
};

struct Servers {
  std::vector<Server> servers;
  std::string error;  // empty when the dump was read
};

// The servers of `backend` in the output of "show servers state <backend>" (format version 1: a
// version line, a "# " line naming the columns, one line per server). Columns are found by name.
// A backend with no server, a dump of another format, a server without a port (HAProxy then uses
// the client's destination port, which this command cannot know) and HAProxy's own answer for an
// unknown backend are errors.
Servers parse_servers_state(std::string_view dump, std::string_view backend);

// Whether `name` can be sent as one argument of a runtime API command: the API splits a command at
// spaces and takes ";" and line ends as the end of it, so a name holding one of those would run
// something else.
bool safe_argument(std::string_view name);

struct Answer {
  int status = 0;
  std::string body;
};

// An HTTP/1.1 answer read up to the server's close: the status line, the head, and a body framed
// by Content-Length (or by the close when there is none). A head that does not parse, a body cut
// short of its Content-Length and a chunked body (which the instances never send for the admin
// routes) are errors; `error` then says which.
std::optional<Answer> parse_answer(std::string_view raw, std::string& error);

// The count shown by an instance's /admin/metrics page, or nothing when the page holds none.
std::optional<std::int32_t> parse_visits(std::string_view page);

// "addr:port", with an IPv6 address in brackets.
std::string host_port(std::string_view addr, std::uint16_t port);

// Sends `request` and returns everything read until the peer closes, or nothing with `error` set.
// Connecting, sending and each read must finish within `timeout`.
std::optional<std::string> exchange_tcp(const Server& server, std::string_view request,
                                        std::chrono::milliseconds timeout, std::string& error);
std::optional<std::string> exchange_unix(const std::string& path, std::string_view request,
                                         std::chrono::milliseconds timeout, std::string& error);

// The two requests, on a connection of their own each ("Connection: close").
std::string metrics_request(const Server& server);
std::string reset_request(const Server& server);

}  // namespace fleet
