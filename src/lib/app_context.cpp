/*
 * Holds the shared AppState behind a flag that publishes it once, and owns the background threads,
 * which the destructor asks to stop and then joins.
 */
#include "lib/app_context.h"

#include <fmt/format.h>

#include "lib/fatal.h"

#include <system_error>

namespace tervo {

bool AppContext::manage_state(std::shared_ptr<AppState> state) {
  bool expected = false;
  // A second call is refused and leaves the first state in place.
  if (state_set_.load(std::memory_order_acquire)) return false;
  // The setup hook is the only writer and runs once on the main thread; the flag publishes
  // the pointer to the other threads.
  state_ = std::move(state);
  // The release half of this exchange pairs with the acquire loads in try_state and state, so a
  // thread that sees the flag set also sees state_.
  state_set_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  return true;
}

std::shared_ptr<AppState> AppContext::try_state() const {
  if (!state_set_.load(std::memory_order_acquire)) return nullptr;
  return state_;
}

AppState& AppContext::state() const {
  if (!state_set_.load(std::memory_order_acquire)) {
    fatal("state not managed for the type `AppState`; it must be managed before it is used");
  }
  return *state_;
}

AppContext::~AppContext() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // The threads are moved out under the lock, so the stopping and joining below run without
    // holding threads_mutex_.
    threads.swap(threads_);
  }
  // Stop is requested on every thread before any of them is joined.
  for (auto& thread : threads) thread.request_stop();
  threads.clear();  // joins
}

void AppContext::start_background_thread(std::function<void(std::stop_token)> body) {
  try {
    std::jthread thread(std::move(body));
    std::lock_guard lock(threads_mutex_);
    threads_.push_back(std::move(thread));
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

std::string state_error(std::string_view command) {
  return fmt::format("state not managed for field `state` on command `{}`", command);
}

}  // namespace tervo
