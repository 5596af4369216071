#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <system_error>
#include <utility>

#include "base/fatal.h"

namespace tervo {

// A value behind its own mutex, reachable only inside `with`. A failure of the lock call, or
// an exception escaping while the lock is held, stops the process: a lock is never left for
// another thread to find in a half-changed state.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  decltype(auto) with(F&& f) noexcept {
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      lock.lock();
    } catch (const std::system_error& e) {
      fatal(std::string("lock failed: ") + e.what());
    }
    return call_held(std::forward<F>(f));
  }

  // A copy taken under the lock.
  T snapshot() noexcept {
    return with([](const T& v) { return v; });
  }

  // As `with` when the lock is free at once; none, without calling f, while another thread
  // holds it. For the main thread, which must not wait behind a slow holder (a keyring read).
  template <class F>
  auto try_with(F&& f) noexcept -> std::optional<std::invoke_result_t<F, T&>> {
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      if (!lock.try_lock()) return std::nullopt;
    } catch (const std::system_error& e) {
      fatal(std::string("lock failed: ") + e.what());
    }
    return call_held(std::forward<F>(f));
  }

 private:
  // Whatever escapes f while the lock is held would leave the value half-changed.
  template <class F>
  decltype(auto) call_held(F&& f) noexcept {
    try {
      return std::forward<F>(f)(value_);
    } catch (const std::exception& e) {
      fatal(std::string("failure while a lock is held: ") + e.what());
    } catch (...) {
      fatal("failure while a lock is held");
    }
  }

  std::mutex mutex_;
  T value_{};
};

}  // namespace tervo
