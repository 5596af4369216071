/*
 * Tests for the shared application state and its helpers: AppState's launch values, how destroying
 * the state or replacing a CaptureHandle stops a running capture thread, the Channel's order,
 * closing, timeouts, waker and growth, and fatal's abort. The fake capture thread blocks on its
 * stop channel, so whether a stop waited for the thread shows in an atomic flag that it sets only
 * after a 20 ms delay. The death tests run the aborting code in a child process and match what it
 * writes to standard error.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "base/fatal.h"
#include "base/locked.h"

using namespace std::chrono_literals;

namespace tervo {
namespace {

// Every field starts empty, false or zero except the settings store's path and contents and the
// hotkey, which must come back exactly as they were passed to the constructor.
TEST(AppState, StartsWithTheLaunchValues) {
  Settings stored;
  stored.mode = Mode::Both;
  const ParsedShortcut hotkey{kShortcutShift | kShortcutAlt, 77, 12};
  AppState state(SettingsStore(std::filesystem::path("/tmp/x/settings.json"), stored), hotkey);

  EXPECT_EQ(state.settings_store.file_path, std::filesystem::path("/tmp/x/settings.json"));
  EXPECT_EQ(state.settings_store.current.snapshot(), stored);
  EXPECT_FALSE(state.capture.with([](auto& c) { return c.has_value(); }));
  EXPECT_FALSE(state.target.snapshot().has_value());
  EXPECT_FALSE(state.live_tx.with([](auto& s) { return s.has_value(); }));
  EXPECT_EQ(state.session_counter.load(), 0u);
  EXPECT_FALSE(state.api_key.snapshot().has_value());
  EXPECT_EQ(state.hotkey.snapshot(), hotkey);
  EXPECT_FALSE(state.pending_sign_in.snapshot().has_value());
  EXPECT_EQ(state.watch_gen.load(), 0u);
  EXPECT_FALSE(state.shortcut_registered.load());
}

// A stand-in for the microphone thread: it waits for its stop channel to disconnect.
CaptureHandle start_fake_capture(std::atomic<bool>& ended) {
  // The handle keeps only the sending side; the thread's recv returns on a message or once that
  // sender is gone, and either one starts its ending.
  auto [stop_tx, stop_rx] = make_channel<std::monostate>();
  CaptureHandle handle;
  handle.stop_tx = std::move(stop_tx);
  // ended is captured by reference, so the caller's atomic must outlive the thread.
  handle.thread = std::thread([rx = std::move(stop_rx), &ended]() mutable {
    rx.recv();
    std::this_thread::sleep_for(20ms);  // stopping takes a while; the join must wait for it
    ended = true;
  });
  return handle;
}

// Because the thread sleeps 20 ms before setting the flag, ended being true right after the scope
// closes shows that the destructor waited for the thread rather than only signalling it.
TEST(AppState, DroppingTheStateStopsAndJoinsARunningCapture) {
  std::atomic<bool> ended{false};
  {
    AppState state(SettingsStore(std::nullopt, Settings{}), ParsedShortcut{});
    state.capture.with([&](auto& c) { c = start_fake_capture(ended); });
    auto [tx, rx] = make_channel<LiveInput>();
    state.live_tx.with([&](auto& s) { s = std::move(tx); });
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);
}

// Assigning over a running handle stops and waits for the old thread first: first is true at once,
// while second stays false until the explicit stop.
TEST(CaptureHandle, StopIsIdempotentAndReplacingAHandleStopsTheOldOne) {
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  CaptureHandle handle = start_fake_capture(first);
  handle = start_fake_capture(second);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  stop_capture_handle(handle);
  EXPECT_TRUE(second);
  stop_capture_handle(handle);  // nothing left to stop
  // After a stop the thread optional is empty, which is why the second stop has nothing to join.
  EXPECT_FALSE(handle.thread.has_value());
}

// The channel reports Closed only once every sender is gone and the queue is drained: after tx
// goes, message 2 remains and tx2 keeps the channel Empty; after tx2 goes, recv returns nullopt
// instead of blocking.
TEST(Channel, DeliversInOrderAndClosesAfterTheLastSenderOnceDrained) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().second, 1);
  EXPECT_EQ(rx.try_recv().first, Receiver<int>::Status::Message);  // 2 is still there
  EXPECT_EQ(rx.try_recv().first, Receiver<int>::Status::Empty);    // tx2 is alive
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().first, Receiver<int>::Status::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("dropped"));
}

// The first wait has nothing to receive and ends TimedOut at its 10 ms deadline; the second is
// woken by the producer thread's send.
TEST(Channel, RecvUntilTimesOutThenSeesAMessageFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  auto [status, value] = rx.recv_until(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(status, Receiver<int>::Status::TimedOut);
  std::thread producer([tx = std::move(tx)] { tx.send(7); });
  auto [status2, value2] = rx.recv_until(std::chrono::steady_clock::now() + 5s);
  producer.join();
  EXPECT_EQ(status2, Receiver<int>::Status::Message);
  EXPECT_EQ(value2, 7);
}

// The waker fires only when an empty queue gets a message and when the channel closes: 2 and 3
// arrive while messages are still queued, 4 arrives after the drain (count 2), and dropping the
// last sender makes 3.
TEST(Channel, WakerRunsWhenAnEmptyChannelGetsAMessageAndWhenItCloses) {
  auto [tx, rx] = make_channel<int>();
  std::atomic<int> wakes{0};
  rx.set_waker([&] { ++wakes; });
  tx.send(1);
  EXPECT_EQ(wakes, 1);
  tx.send(2);  // the receiver has not drained yet: it will see this one anyway
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(rx.try_recv().second, 1);
  tx.send(3);  // still not empty
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(rx.try_recv().second, 2);
  EXPECT_EQ(rx.try_recv().second, 3);
  tx.send(4);
  EXPECT_EQ(wakes, 2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(wakes, 3);
}

// Three rounds of 40 sends and 25 receives leave backlogs of 15, 30 and 45, and then the final
// drain must yield the rest in order up to 119.
TEST(Channel, ABacklogLongerThanTheStorageKeepsItsOrderAcrossTheWrap) {
  auto [tx, rx] = make_channel<std::string>();
  int next_in = 0;
  int next_out = 0;
  // Taking some before sending more moves the oldest message away from the storage's start,
  // so the growth has to unwrap it.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) tx.send(std::to_string(next_in++));
    for (int i = 0; i < 25; ++i) EXPECT_EQ(rx.try_recv().second, std::to_string(next_out++));
  }
  { auto gone = std::move(tx); }
  while (auto message = rx.recv()) EXPECT_EQ(*message, std::to_string(next_out++));
  EXPECT_EQ(next_out, 120);
}

// Each thread sends from its own copy of tx, so after the main copy is dropped recv returns
// nullopt only when all four threads have finished with theirs.
TEST(Channel, ManySendersOnManyThreadsLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    // Decoding example: 2345 came from thread 2 with index 345; the threads may interleave, but
    // each one's indices must rise.
    const int t = *v / 1000;
    EXPECT_GT(*v % 1000, last[t]);  // each sender's messages keep their order
    last[t] = *v % 1000;
    ++count;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count, 4000);
}

TEST(FatalStopDeathTest, WritesTheMessageAndAborts) {
  EXPECT_DEATH(fatal("error while starting Tervo Dictation: no display"),
               "error while starting Tervo Dictation: no display");
}

// An exception thrown inside with's callback does not reach the caller; the process stops with the
// exception's text after a fixed prefix.
TEST(FatalStopDeathTest, AFailureWhileALockIsHeldStopsTheProcess) {
  Locked<int> value(1);
  EXPECT_DEATH(value.with([](int&) -> int { throw std::runtime_error("boom"); }),
               "failure while a lock is held: boom");
}

}  // namespace
}  // namespace tervo
