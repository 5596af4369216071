#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tervo {

// An unbounded channel with many senders and one receiver. Sending never blocks; it fails only
// when the receiver is gone. The channel closes when its last sender is released, and the
// receiver then sees the end after the messages already queued.
template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {

// A first-in first-out queue that keeps its storage: once it has grown to the largest backlog,
// pushing and taking never allocate, so a real-time producer (the audio callback) can send
// without touching the allocator.
template <class T>
class Ring {
 public:
  Ring() : slots_(kInitialSlots) {}

  [[nodiscard]] bool empty() const { return size_ == 0; }

  void push(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }

  // Moves the oldest message into `out` (built in place: g++ 12 misreads moves of optional
  // variants as uses of uninitialised memory).
  bool take(std::optional<T>& out) {
    if (size_ == 0) return false;
    auto& slot = slots_[head_];
    out.emplace(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return true;
  }

  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  // A session's frames wait here while its connection opens: 16 of 40 ms hold 0.64 s of audio,
  // and a slower opening doubles the ring as often as it needs (once or twice a session).
  static constexpr std::size_t kInitialSlots = 16;

  void grow() {
    std::vector<std::optional<T>> bigger(slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) {
      auto& from = slots_[(head_ + i) % slots_.size()];
      bigger[i].emplace(std::move(*from));
      from.reset();
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  Ring<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Lets an asynchronous receiver wake its task. Called with the lock held, only when the
  // channel goes from empty to non-empty and when it closes: a receiver that drains the
  // channel before it waits misses nothing, and a steady stream of messages costs one wake-up
  // per drain rather than one per message. It must not use the channel itself.
  std::function<void()> waker;

  // A message arrived in an empty channel, or the channel closed.
  void wake(std::unique_lock<std::mutex>& lock) {
    if (waker) waker();
    lock.unlock();
    ready.notify_one();
  }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Answers false, dropping the message, when the receiver is gone.
  bool send(T message) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    const bool was_empty = state_->queue.empty();
    state_->queue.push(std::move(message));
    if (was_empty) state_->wake(lock);
    return true;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct ChannelFactory;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->wake(lock);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  enum class Status { Message, Empty, Closed, TimedOut };

  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a message arrives; none once the channel is closed and drained.
  std::optional<T> recv() {
    std::optional<T> message;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    take(message);
    return message;
  }

  // Blocks until a message arrives, the channel closes or the deadline passes.
  template <class Clock, class Duration>
  std::pair<Status, std::optional<T>> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::pair<Status, std::optional<T>> result{Status::TimedOut, std::nullopt};
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->ready.wait_until(
        lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (ready) result.first = take(result.second) ? Status::Message : Status::Closed;
    return result;
  }

  // Never blocks.
  std::pair<Status, std::optional<T>> try_recv() {
    std::pair<Status, std::optional<T>> result{Status::Empty, std::nullopt};
    std::unique_lock lock(state_->mutex);
    if (take(result.second)) {
      result.first = Status::Message;
    } else if (state_->senders == 0) {
      result.first = Status::Closed;
    }
    return result;
  }

  // Installs the waker (see State::waker). Set it before handing out senders to other threads.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct ChannelFactory;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // Moves the oldest message into `out`; the caller holds the lock.
  bool take(std::optional<T>& out) { return state_->queue.take(out); }

  // Dropping the receiver discards what is queued and makes later sends fail.
  void close() {
    if (!state_) return;
    // Both are let go outside the lock.
    channel_detail::Ring<T> dropped;
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      waker.swap(state_->waker);
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

struct ChannelFactory {
  template <class T>
  static std::pair<Sender<T>, Receiver<T>> make() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  return ChannelFactory::make<T>();
}

}  // namespace tervo
