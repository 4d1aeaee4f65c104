#pragma once
// Waiting for something to happen in another process or thread: poll the
// condition instead of sleeping for a guessed time.

#include <chrono>
#include <thread>

namespace nimbrel::testing {

/// Polls `condition` every `every` until it holds or `timeout` passes.
/// Returns whether it held (checked once more at the deadline).
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(condition());
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace nimbrel::testing
