#pragma once

// The session's WebSocket connection to the speech service, and the wake-up that lets one
// loop wait on its input, the service and its deadline together. Internal to src/live.
//
// Everything here runs on the session's strand. A Beast read must never be cancelled half-way
// (the stream is failed afterwards), so one reader coroutine owns every read and queues what
// arrives; the loop takes messages from that queue and sends on its own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "live/session.h"

namespace tervo::live_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A single timer that is both the loop's deadline and its wake-up: anything that makes a
// source ready cancels the pending wait. A poke that finds no wait pending is harmless: the
// loop looks at every source before it waits again, on the same strand.
//
// Other threads (the input channel's producers, the audio callback among them) ring a
// doorbell, an eventfd that the strand watches and answers with a poke: ringing it is one
// write, with no allocation and no lock, where posting a handler to the strand would take both.
class LoopWake : public std::enable_shared_from_this<LoopWake> {
 public:
  explicit LoopWake(asio::any_io_executor strand);
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;

  // On the strand.
  void poke() { timer_.cancel(); }
  // From any thread: rings the doorbell, or (without one) posts the poke to the strand.
  void poke_from_any_thread() noexcept;
  // Completes at the deadline or at the next poke, whichever is first.
  asio::awaitable<void> wait_until(Clock::time_point deadline);

  // On the strand: start answering the doorbell, and stop once the loop is over (the watch
  // holds this object, so it stays alive until stopped).
  void listen();
  void stop();

 private:
  void answer_bell();

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  const int bell_fd_;  // owned by bell_; rung by number from other threads
  std::optional<asio::posix::stream_descriptor> bell_;  // none when no eventfd could be made
  bool stopped_ = false;
};

struct ServiceMessage {
  enum class Kind { Text, Binary, End };  // End: Close from the service, read error, end of stream
  Kind kind = Kind::End;
  std::string text;
};

struct ConnectResult {
  enum class Status { Failed, Refused, Open };
  Status status = Status::Failed;
  std::uint16_t http_status = 0;  // of a refused upgrade
};

class ServiceConnection : public std::enable_shared_from_this<ServiceConnection> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  // Answers null when no TLS context can be made (no trust store to load).
  static std::shared_ptr<ServiceConnection> create(asio::any_io_executor strand,
                                                   std::shared_ptr<LoopWake> wake);

  // Resolution, TCP, TLS with peer and host name verification, then the upgrade with the
  // "Authorization" field. Bounded by the caller, which abandons it when its limit passes.
  static asio::awaitable<ConnectResult> connect(std::shared_ptr<ServiceConnection> self,
                                                ServiceEndpoint endpoint,
                                                std::string authorization);
  // Ends a connect in progress: a pending TCP, TLS or upgrade step fails at once; a pending
  // name resolution cannot be cancelled and is ignored when it completes.
  void abandon();

  // Starts the reader; call once, after an open connect.
  void start_reader();
  // The oldest message the reader has queued, if any.
  std::optional<ServiceMessage> next_message();

  // Starts writing one message, which the write owns; the wake is poked when it has been
  // written and flushed or has failed. One write at a time: the next starts only once
  // write_outcome() has answered. A write the caller stops waiting for is ended by drop().
  void start_write_text(std::string text);
  void start_write_binary(std::vector<std::uint8_t> frame);
  // Whether the current write succeeded; none while it is pending.
  [[nodiscard]] std::optional<bool> write_outcome() const { return write_outcome_; }

  // Sends a Close without status or reason, without waiting for it or for the service's
  // answer: the connection finishes the close handshake on its own within `grace` and is
  // then released.
  void close_in_background(std::chrono::milliseconds grace);
  // Drops the connection without sending anything more.
  void drop();

 private:
  ServiceConnection(asio::any_io_executor strand, std::shared_ptr<LoopWake> wake,
                    asio::ssl::context context);
  static asio::awaitable<void> read_messages(std::shared_ptr<ServiceConnection> self);
  template <class Bytes>
  static asio::awaitable<void> write_message(std::shared_ptr<ServiceConnection> self, Bytes bytes, bool text);
  static asio::awaitable<void> close_handshake(std::shared_ptr<ServiceConnection> self);

  asio::any_io_executor strand_;
  std::shared_ptr<LoopWake> wake_;
  asio::ssl::context context_;  // must outlive the stream
  Stream stream_;
  std::deque<ServiceMessage> inbox_;
  std::optional<bool> write_outcome_;
  bool abandoned_ = false;
  bool session_over_ = false;
};

}  // namespace tervo::live_detail
