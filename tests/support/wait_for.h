// Polls a condition until it holds or a time-out passes. System tests use it instead
// of fixed sleeps so they are as fast as the processes allow and still bounded.
#pragma once

#include <chrono>
#include <thread>

namespace movo::test {

// Returns true as soon as `condition()` is true, false if it is still false after
// `timeout`. The condition is evaluated at least once, every `poll` in between.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace movo::test
