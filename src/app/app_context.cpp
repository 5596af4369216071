/*
 * Holds the state and update handles that are registered once, and owns the background threads.
 * The try_ getters return null before the setup hook registers a value, while the plain getters
 * stop the process instead. Each thread is kept with a flag that its body sets on return. Starting
 * another thread joins those already ended, and destruction asks every remaining thread to stop
 * before joining it.
 */
#include "app/app_context.h"

#include <fmt/format.h>

#include "base/fatal.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <system_error>

namespace tervo {

bool AppContext::manage_state(std::shared_ptr<AppState> state) { return state_.set(std::move(state)); }

std::shared_ptr<AppState> AppContext::try_state() const {
  const auto* state = state_.get();
  return state != nullptr ? *state : nullptr;
}

AppState& AppContext::state() const {
  const auto* state = state_.get();
  if (state == nullptr) fatal("state not managed for the type `AppState`; it must be managed before it is used");
  return **state;
}

bool AppContext::manage_updates(std::shared_ptr<Updates> updates) { return updates_.set(std::move(updates)); }

std::shared_ptr<Updates> AppContext::try_updates() const {
  const auto* updates = updates_.get();
  return updates != nullptr ? *updates : nullptr;
}

Updates& AppContext::updates() const {
  const auto* updates = updates_.get();
  if (updates == nullptr) fatal("state not managed for the type `Updates`; it must be managed before it is used");
  return **updates;
}

AppContext::~AppContext() {
  std::vector<BackgroundThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  // Stop is requested from every thread before any join, so they all wind down at once rather than
  // one after another as clear destroys each jthread.
  for (auto& background : threads) background.thread.request_stop();
  threads.clear();  // joins
}

void AppContext::start_background_thread(std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock guard, so the ended threads moved into it are joined only when it is
  // destroyed, after the lock is released.
  std::vector<BackgroundThread> done;
  try {
    std::jthread thread([body = std::move(body), finished](std::stop_token stop) {
      body(stop);
      // Set only after the body returns, with release order, which the acquire load below pairs
      // with, so an entry counts as ended only once its body is done.
      finished->store(true, std::memory_order_release);
    });
    std::lock_guard lock(threads_mutex_);
    // Threads that have ended are joined here (outside the lock), so that a watch started
    // and stopped many times does not pile up threads.
    const auto ended = std::stable_partition(threads_.begin(), threads_.end(), [](const BackgroundThread& t) {
      return !t.finished->load(std::memory_order_acquire);
    });
    std::move(ended, threads_.end(), std::back_inserter(done));
    threads_.erase(ended, threads_.end());
    threads_.push_back({std::move(thread), std::move(finished)});
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

std::string state_error(std::string_view command) {
  return fmt::format("state not managed for field `state` on command `{}`", command);
}

}  // namespace tervo
