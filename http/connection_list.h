#pragma once
// The connections of one loop, idle or busy, as an intrusive list: adding and removing cost a few
// pointer writes, and a graceful shutdown walks it to close the connections that count as idle.

#include <chrono>
#include <cstddef>

namespace http::detail {

class Link;

class ConnectionList {
 public:
  ConnectionList() = default;
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  void add(Link* c);
  void remove(Link* c);
  bool empty() const { return head_ == nullptr; }
  Link* front() const { return head_; }

  // Closes the connections that count as idle for a graceful shutdown.
  void close_idle(std::chrono::steady_clock::time_point now);

 private:
  Link* head_ = nullptr;
};

}  // namespace http::detail
