#pragma once
// Readiness notification to a service manager: one datagram of "KEY=value" lines sent to the
// AF_UNIX socket that $NOTIFY_SOCKET names, a file-system path ("/run/...") or, with a leading '@',
// a name in the abstract namespace. Without the variable nothing is done, so a process started by
// hand or by a manager that does not listen behaves exactly as before.

#include <string_view>

namespace notify {

// Sends state (e.g. "READY=1") as one datagram. Returns 1 when it was sent, 0 when NOTIFY_SOCKET is
// unset or empty (nothing is done), and -errno when the variable names no usable socket or the send
// fails. The variable is left as it is.
int send(std::string_view state);

// The service has finished starting: its listening socket is bound.
inline int ready() { return send("READY=1"); }

}  // namespace notify
