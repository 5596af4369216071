#pragma once

// Waiting for something another thread or process does, without guessing a time for it.

#include <chrono>
#include <functional>
#include <thread>

namespace tervo::testing {

// Polls until the condition holds; false when the time is up (after one last look).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace tervo::testing
