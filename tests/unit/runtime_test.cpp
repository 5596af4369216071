#include "base/runtime.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tervo
