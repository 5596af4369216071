#include "lib/app_context.h"

#include <fmt/format.h>

#include "lib/fatal.h"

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

std::string state_error(std::string_view command) {
  return fmt::format("state not managed for field `state` on command `{}`", command);
}

}  // namespace tervo
