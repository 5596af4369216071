/*
 * Connects a session to the speech service over WebSocket on TLS on TCP, and wakes the session's
 * loop whenever something it waits on changes. LoopWake's timer doubles as the loop's deadline: a
 * poke cancels the pending wait, and an eventfd watch that rearms after every ring turns writes
 * from other threads into pokes on the strand. ServiceConnection runs the connect steps in order,
 * checking abandoned_ after each one. After that, a single reader coroutine queues every message
 * in inbox_ and pokes, while each write and the close run as detached coroutines that hold the
 * connection alive until they finish. session_over_ makes the reader and late write completions
 * report nothing once the session has let the connection go.
 */
#include "live/service_connection.h"

#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <string_view>
#include <utility>

namespace tervo::live_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The eventfd starts at zero and is non-blocking, so a read on the strand never blocks it.
LoopWake::LoopWake(asio::any_io_executor strand)
    : strand_(strand), timer_(strand), bell_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without an eventfd, bell_ stays empty and poke_from_any_thread posts to the strand instead.
  if (bell_fd_ < 0) return;
  // If the descriptor cannot be registered, bell_ stays empty and the descriptor is closed here,
  // since nothing else owns it.
  try {
    bell_.emplace(strand_, bell_fd_);  // which closes it with this object, after the last ring
  } catch (const boost::system::system_error&) {
    ::close(bell_fd_);
  }
}

void LoopWake::poke_from_any_thread() noexcept {
  // Rings that pile up before the strand answers add to one counter and end in a single poke.
  if (bell_) {
    // The counter holds 2^64 - 2 rings before a write would find it full.
    (void)::eventfd_write(bell_fd_, 1);
    return;
  }
  try {
    // The copied shared pointer keeps this object alive until the posted poke has run.
    asio::post(strand_, [self = shared_from_this()] { self->poke(); });
  } catch (...) {
    // Only memory exhaustion gets here; the loop still sees the message at its next look.
  }
}

void LoopWake::listen() {
  if (bell_) answer_bell();
}

void LoopWake::stop() {
  // stopped_ stops a wait that has already completed from rearming; cancel ends a pending wait,
  // which releases the handler's hold on this object.
  stopped_ = true;
  if (bell_) bell_->cancel();
}

void LoopWake::answer_bell() {
  // The handler's shared pointer keeps the object alive while a wait is pending; rearming after
  // each ring keeps one wait outstanding.
  bell_->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec || self->stopped_) return;
    // Emptied before the poke: a ring that comes after this read wakes the strand again.
    eventfd_t rings = 0;
    (void)::eventfd_read(self->bell_fd_, &rings);
    self->poke();
    self->answer_bell();
  });
}

asio::awaitable<void> LoopWake::wait_until(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  error_code ec;
  // A poke completes the wait with operation_aborted; redirecting into ec turns that into a normal
  // return instead of an exception, and the caller then looks at every source again.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await timer_.async_wait(token);
}

// context_ is declared before stream_, so it is built first and destroyed last.
ServiceConnection::ServiceConnection(asio::any_io_executor strand, std::shared_ptr<LoopWake> wake,
                                     ssl::context context)
    : strand_(strand), wake_(std::move(wake)), context_(std::move(context)), stream_(strand, context_) {}

std::shared_ptr<ServiceConnection> ServiceConnection::create(asio::any_io_executor strand,
                                                             std::shared_ptr<LoopWake> wake) {
  try {
    ssl::context context(ssl::context::tls_client);
    // The system's trust store; OpenSSL's default paths also honour SSL_CERT_FILE and
    // SSL_CERT_DIR, which is how a development build trusts the local stand-in's CA.
    context.set_default_verify_paths();
    // With verify_peer, the handshake fails unless the chain verifies against the trust store.
    context.set_verify_mode(ssl::verify_peer);
    // The constructor is private, so make_shared cannot reach it; plain new is used instead.
    return std::shared_ptr<ServiceConnection>(
        new ServiceConnection(strand, std::move(wake), std::move(context)));
  } catch (const std::exception&) {
    // Any failure while building the context comes back as a null connection.
    return nullptr;
  }
}

asio::awaitable<ConnectResult> ServiceConnection::connect(std::shared_ptr<ServiceConnection> self,
                                                          ServiceEndpoint endpoint,
                                                          std::string authorization) {
  const ConnectResult failed;
  error_code ec;
  // Every step reports through ec instead of throwing, so each await is followed by a check.
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  tcp::resolver resolver(self->strand_);
  const std::string port = std::to_string(endpoint.port);
  auto addresses = co_await resolver.async_resolve(endpoint.host, port, token);
  // A resolution that completes after abandon is discarded here.
  if (ec || self->abandoned_) co_return failed;

  auto& tcp_layer = beast::get_lowest_layer(self->stream_);
  co_await tcp_layer.async_connect(addresses, token);
  if (ec || self->abandoned_) co_return failed;

  auto& tls = self->stream_.next_layer();
  error_code address_error;
  (void)asio::ip::make_address(endpoint.host, address_error);
  // Server name indication carries DNS names only, never address literals.
  if (address_error && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
    co_return failed;
  }
  // Checks the certificate's names against the host, on top of the chain check.
  tls.set_verify_callback(ssl::host_name_verification(endpoint.host), ec);
  if (ec) co_return failed;
  co_await tls.async_handshake(ssl::stream_base::client, token);
  if (ec || self->abandoned_) co_return failed;

  // The value is copied into the lambda, which the stream keeps after this coroutine returns.
  self->stream_.set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& request) {
        request.set(beast::http::field::authorization, authorization);
      }));
  websocket::response_type response;
  const std::string_view target = kStreamPath;
  co_await self->stream_.async_handshake(response, endpoint.host_field, target, token);
  // Checked before abandoned_, so a declined upgrade reports its HTTP status, for example 401.
  if (ec == websocket::error::upgrade_declined) {
    co_return ConnectResult{ConnectResult::Status::Refused,
                            static_cast<std::uint16_t>(response.result_int())};
  }
  if (ec || self->abandoned_) co_return failed;
  co_return ConnectResult{ConnectResult::Status::Open, 0};
}

void ServiceConnection::abandon() {
  abandoned_ = true;
  session_over_ = true;
  error_code ignored;
  // Closing the socket makes a pending connect or handshake fail at once; errors from an already
  // closed socket are ignored.
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

void ServiceConnection::start_reader() {
  asio::co_spawn(strand_, read_messages(shared_from_this()), asio::detached);
}

asio::awaitable<void> ServiceConnection::read_messages(std::shared_ptr<ServiceConnection> self) {
  beast::flat_buffer buffer;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (!self->session_over_) {
    buffer.clear();
    co_await self->stream_.async_read(buffer, token);
    // Once the session is over, a completed read is discarded and no End is queued.
    if (self->session_over_) break;
    if (ec) {
      // Any read error, including the service's Close, becomes one End message with empty text.
      self->inbox_.push_back({ServiceMessage::Kind::End, {}});
      self->wake_->poke();
      break;
    }
    // The content of a binary message is not kept; only its kind is queued.
    if (self->stream_.got_text()) {
      self->inbox_.push_back({ServiceMessage::Kind::Text, beast::buffers_to_string(buffer.data())});
    } else {
      self->inbox_.push_back({ServiceMessage::Kind::Binary, {}});
    }
    self->wake_->poke();
  }
}

std::optional<ServiceMessage> ServiceConnection::next_message() {
  if (inbox_.empty()) return std::nullopt;
  ServiceMessage message = std::move(inbox_.front());
  inbox_.pop_front();
  return message;
}

void ServiceConnection::start_write_text(std::string text) {
  // Reset first, so write_outcome answers none until this write completes.
  write_outcome_.reset();
  asio::co_spawn(strand_, write_message(shared_from_this(), std::move(text), true), asio::detached);
}

void ServiceConnection::start_write_binary(std::vector<std::uint8_t> frame) {
  write_outcome_.reset();
  asio::co_spawn(strand_, write_message(shared_from_this(), std::move(frame), false), asio::detached);
}

template <class Bytes>
asio::awaitable<void> ServiceConnection::write_message(std::shared_ptr<ServiceConnection> self, Bytes bytes,
                                                       bool text) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  self->stream_.text(text);
  // The buffer points into bytes, which lives in the coroutine frame across the await.
  auto buffer = asio::buffer(bytes);
  co_await self->stream_.async_write(buffer, token);
  // A write that was given up (the connection dropped) reports to nobody.
  if (self->session_over_) co_return;
  // The outcome is true on success.
  self->write_outcome_ = !ec;
  self->wake_->poke();
}

void ServiceConnection::close_in_background(std::chrono::milliseconds grace) {
  // Set first, so the reader, whose read now fails, queues nothing.
  session_over_ = true;
  // The stream's handshake limit also bounds the close handshake; when it passes, Beast
  // closes the socket and the close completes with an error.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = grace;
  limits.idle_timeout = websocket::stream_base::none();
  // With no idle timeout and no pings, only the handshake limit bounds the close.
  limits.keep_alive_pings = false;
  stream_.set_option(limits);
  // The detached coroutine's shared pointer keeps the connection alive after the session releases
  // it.
  asio::co_spawn(strand_, close_handshake(shared_from_this()), asio::detached);
}

asio::awaitable<void> ServiceConnection::close_handshake(std::shared_ptr<ServiceConnection> self) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // A default close reason has no status code, so the Close frame's payload is empty.
  const websocket::close_reason reason;
  co_await self->stream_.async_close(reason, token);
  error_code ignored;
  // The socket is closed whatever the close ended with.
  beast::get_lowest_layer(self->stream_).socket().close(ignored);
}

void ServiceConnection::drop() {
  // Set before closing, so a read or write that fails because of the close reports nothing.
  session_over_ = true;
  error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

}  // namespace tervo::live_detail
