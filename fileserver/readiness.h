#pragma once
// The readiness check, GET /ready on the metrics listener: whether the site directory can be served.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace fileserver {

// The reason the directory at root cannot be served, or "" when it can. root as FileServer takes it.
std::string site_problem(const std::string& root);

// The health route answers from memory and says nothing about the site; a load balancer that is to
// take an instance out of its pool while its site cannot be served asks this one instead. Each
// request opens the root exactly as the file server opens it for "/app/" and reads its first
// entry:
//   200 "ready\n"             the directory opens and lists
//   503 "site directory ...\n" one line saying why not: the open or the read failed (the errno's
//                              text), the root is no directory, or it has been removed (a deleted
//                              working directory still opens, but lists nothing: the site would be
//                              an empty listing until the process is started in the new one)
// The answers are text/plain and carry Cache-Control: no-store. It counts no visit and keeps no
// state: serve() may run on any number of threads at once.
class Readiness final : public http::Handler {
 public:
  explicit Readiness(std::string_view root);
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::string root_;  // as the file server opens it for "/": with a trailing "/"
};

}  // namespace fileserver
