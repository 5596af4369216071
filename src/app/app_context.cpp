#include "app/app_context.h"

#include <fmt/format.h>

#include "base/fatal.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <system_error>

namespace tervo {

bool AppContext::manage_state(std::shared_ptr<AppState> state) {
  bool expected = false;
  if (state_set_.load(std::memory_order_acquire)) return false;
  // The setup hook is the only writer and runs once on the main thread; the flag publishes
  // the pointer to the other threads.
  state_ = std::move(state);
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

bool AppContext::manage_updates(std::shared_ptr<Updates> updates) {
  bool expected = false;
  if (updates_set_.load(std::memory_order_acquire)) return false;
  updates_ = std::move(updates);
  updates_set_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  return true;
}

std::shared_ptr<Updates> AppContext::try_updates() const {
  if (!updates_set_.load(std::memory_order_acquire)) return nullptr;
  return updates_;
}

Updates& AppContext::updates() const {
  if (!updates_set_.load(std::memory_order_acquire)) {
    fatal("state not managed for the type `Updates`; it must be managed before it is used");
  }
  return *updates_;
}

AppContext::~AppContext() {
  std::vector<BackgroundThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& background : threads) background.thread.request_stop();
  threads.clear();  // joins
}

void AppContext::start_background_thread(std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<BackgroundThread> done;
  try {
    std::jthread thread([body = std::move(body), finished](std::stop_token stop) {
      body(stop);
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
