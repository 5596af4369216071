#pragma once

// Pages whose process ended. A page is loaded again at once, unless its process keeps ending:
// then it waits until the user needs it again, so that a page that brings its process down
// as it loads is never loaded in a loop.

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tervo {

// The third end within a minute leaves the page to wait for its next need.
inline constexpr std::size_t kPageEndsAllowed = 2;
inline constexpr std::chrono::seconds kPageEndsSpan{60};

struct PageFaults {
  using Clock = std::chrono::steady_clock;

  // Notes that the window's page process ended at `now`; answers whether the page is to load
  // again at once. Otherwise the window waits until `take_waiting` hands it out.
  bool note_ended(std::string_view label, Clock::time_point now);
  // Answers whether the window's page waits for its next need, and forgets that it does.
  bool take_waiting(std::string_view label);

  // By window label: the latest ends, oldest first, none older than the span.
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> ended;
  std::set<std::string, std::less<>> waiting;
};

}  // namespace tervo
