/*
 * Tracks, for each window, when its page process ended within the last minute, and which windows
 * are held back from reloading.
 */
#include "app/page_faults.h"

namespace tervo {

bool PageFaults::note_ended(std::string_view label, Clock::time_point now) {
  auto found = ended.find(label);
  if (found == ended.end()) found = ended.emplace(std::string(label), std::deque<Clock::time_point>{}).first;
  auto& times = found->second;
  while (!times.empty() && now - times.front() >= kPageEndsSpan) times.pop_front();
  times.push_back(now);
  // With two allowed, ends at 0 s and 10 s reload at once, and a third at 20 s holds three times,
  // so the window waits; at 70 s the first two expire and it reloads.
  if (times.size() > kPageEndsAllowed + 1) times.pop_front();
  if (times.size() <= kPageEndsAllowed) {
    waiting.erase(std::string(label));
    return true;
  }
  waiting.emplace(label);
  return false;
}

bool PageFaults::take_waiting(std::string_view label) {
  auto found = waiting.find(label);
  if (found == waiting.end()) return false;
  waiting.erase(found);
  return true;
}

}  // namespace tervo
