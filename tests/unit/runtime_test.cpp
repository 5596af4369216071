#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tervo {
namespace {

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesTheTaskWithItsResult) {
  Runtime runtime(1, 1);
  std::promise<std::pair<std::string, bool>> done;
  runtime.spawn([&]() -> asio::awaitable<void> {
    const auto task_thread = std::this_thread::get_id();
    auto result = co_await run_blocking(runtime, [&] {
      return std::pair<std::string, bool>("ran", std::this_thread::get_id() != task_thread);
    });
    done.set_value(result);
  });
  const auto [text, elsewhere] = done.get_future().get();
  EXPECT_EQ(text, "ran");
  EXPECT_TRUE(elsewhere);
}

TEST(Runtime, SeveralTasksWaitOnBlockingWorkAtOnce) {
  Runtime runtime(2, 4);
  std::promise<void> all_started;
  std::atomic<int> started{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::promise<int>> results(4);
  for (int i = 0; i < 4; ++i) {
    runtime.spawn([&, i]() -> asio::awaitable<void> {
      int value = co_await run_blocking(runtime, [&, i] {
        if (++started == 4) all_started.set_value();
        released.wait();  // every task's work is in flight together before any finishes
        return i * 10;
      });
      results[static_cast<size_t>(i)].set_value(value);
    });
  }
  all_started.get_future().get();
  release.set_value();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[static_cast<size_t>(i)].get_future().get(), i * 10);
}

TEST(Runtime, StoppingForARelaunchDoesNotWaitForBlockingWorkAndRunsNothingAfterwards) {
  Runtime runtime(2, 1);
  std::promise<void> working;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> resumed{false};
  runtime.spawn([&]() -> asio::awaitable<void> {
    co_await run_blocking(runtime, [&] {
      working.set_value();
      released.wait();  // a request that takes its time
      return 0;
    });
    resumed = true;
  });
  working.get_future().get();
  // The workers are free: they stop, while the blocking work still runs.
  EXPECT_TRUE(runtime.stop(std::chrono::seconds(20)));
  std::atomic<bool> ran{false};
  runtime.spawn([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  release.set_value();
  // The pool ends its work before the runtime goes; the task waiting for it is not resumed,
  // nor does the task spawned after the stop run.
  runtime.blocking_pool().join();
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tervo
