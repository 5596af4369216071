#pragma once

// Carrying work to the thread that runs the GTK event loop. Every GTK and WebKit call happens
// there; other threads hand their requests over and, for queries, wait for the answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/shell.h"

namespace tervo::gtk {

class MainThread {
 public:
  // The constructing thread is the main thread.
  MainThread() : id_(std::this_thread::get_id()) {}
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  [[nodiscard]] bool is_current() const { return std::this_thread::get_id() == id_; }

  // Runs the task at once when called on the main thread, otherwise queues it on the default
  // main context. False, and the task dropped, once the loop has ended.
  bool post(std::function<void()> task);

  // Runs the function on the main thread and answers its result; from another thread the
  // caller waits. Fails once the loop has ended, also while waiting.
  template <class T>
  ShellResult<T> call(std::function<ShellResult<T>()> function) {
    if (is_current()) return function();
    struct Pending {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<ShellResult<T>> result;
    };
    auto pending = std::make_shared<Pending>();
    const bool queued = post([pending, function = std::move(function)] {
      auto result = function();
      std::lock_guard lock(pending->mutex);
      pending->result.emplace(std::move(result));
      pending->done.notify_all();
    });
    if (!queued) return std::unexpected(std::string(kEnded));
    std::unique_lock lock(pending->mutex);
    // A task queued just before the loop ended never runs: the wait looks at the flag now and
    // then rather than hanging.
    while (!pending->result) {
      if (stopped_.load()) return std::unexpected(std::string(kEnded));
      pending->done.wait_for(lock, std::chrono::milliseconds(100));
    }
    return std::move(*pending->result);
  }

  // The loop has ended: later posts are refused and waiting calls give up.
  void stop() { stopped_.store(true); }

 private:
  static constexpr const char* kEnded = "the event loop has ended";

  std::thread::id id_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tervo::gtk
