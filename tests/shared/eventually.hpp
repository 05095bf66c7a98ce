#pragma once

// Test support: waiting on a condition the test can only look at, never on a
// sleep of a guessed length.

#include <chrono>
#include <functional>
#include <thread>

namespace kvn::test {

// Polls `done` until it holds or a generous deadline passes; no test relies on
// speed.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

} // namespace kvn::test
