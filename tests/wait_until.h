#pragma once
// A test helper: waits for an event rather than for a guessed while. For what a test is not told
// of directly (a connection accepted, a log line written, a deadline passed), it polls a condition
// until it holds. The time limit is only there so that a fault fails the test instead of hanging
// it: it is generous, and never a measure of speed.

#include <chrono>
#include <thread>

namespace tests {

// Calls done() every millisecond until it returns true or `within` has passed; whether it did.
template <class Done>
bool wait_until(Done done, std::chrono::steady_clock::duration within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tests
