#pragma once

// The asynchronous runtime: one io_context run by a few worker threads for tasks (the
// asynchronous commands, streaming sessions, update checks) and a thread pool for blocking
// work (keystrokes, HTTP requests, keyring access), created once at start-up.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tervo {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
  ~Runtime();  // stops the loop and joins every thread

  // Before the process image is replaced: stops the loop and the pool and waits, up to
  // `limit`, for the workers to leave their current task. Blocking work in progress (a
  // request, a keyring read) is not waited for: replacing the image ends its thread. Answers
  // whether every worker has stopped; afterwards the runtime runs nothing more.
  bool stop(std::chrono::milliseconds limit);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task on the workers and lets it run detached.
  template <class Awaitable>
  void spawn(Awaitable&& task) {
    asio::co_spawn(io_, std::forward<Awaitable>(task), asio::detached);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::mutex stopped_mutex_;
  std::condition_variable stopped_changed_;
  unsigned stopped_workers_ = 0;  // under stopped_mutex_
};

// Runs f on the blocking pool and resumes the calling task with its result. The result type
// must be default-constructible (the runtime needs a value to pass along with an error).
template <class F>
auto run_blocking(Runtime& runtime, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using Result = std::invoke_result_t<F>;
  auto work = [f = std::move(f)]() mutable -> asio::awaitable<Result> { co_return f(); };
  // Named locals: g++ 12 mishandles temporaries built inside a co_await expression.
  auto pending = asio::co_spawn(runtime.blocking_pool().get_executor(), std::move(work), asio::use_awaitable);
  Result result = co_await std::move(pending);
  co_return result;
}

}  // namespace tervo
