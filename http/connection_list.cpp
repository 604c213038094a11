#include "http/connection_list.h"

#include "http/link.h"

namespace http::detail {

void ConnectionList::add(Link* c) {
  c->prev = nullptr;
  c->next = head_;
  if (head_) head_->prev = c;
  head_ = c;
}

void ConnectionList::remove(Link* c) {
  if (c->prev) c->prev->next = c->next;
  else head_ = c->next;
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

void ConnectionList::close_idle(std::chrono::steady_clock::time_point now) {
  // Closing may remove the connection from the list (and a busy one may end at once), so the next
  // one is taken first.
  for (Link* c = head_; c != nullptr;) {
    Link* next = c->next;
    c->close_if_idle(now);
    c = next;
  }
}

}  // namespace http::detail
