/*
 * Runs an HTTPS and WebSocket server on the loopback address for tests. start takes or builds a
 * test PKI, binds an acceptor and drives one io_context on a background thread; the destructor
 * stops and joins that thread. Each accepted TLS connection reads HTTP requests, and plain ones go
 * to handlers registered with route. An upgrade on the stream endpoint instead copies the current
 * StreamScript, records the connection and runs the script's steps against the client. A reader
 * coroutine logs each client message into the connection's StreamRecord and wakes the script
 * through a timer, while the test thread reads records and waits on a condition variable under one
 * shared mutex.
 */
#include "dev_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tervo::dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::json;

namespace msg {

std::string started() { return R"({"type":"session.started"})"; }

std::string partial(std::string_view text) {
  return Json{{"type", "transcript.partial"}, {"text", text}}.dump();
}

std::string final_transcript(std::string_view text) {
  return Json{{"type", "transcript.final"}, {"text", text}}.dump();
}

// start and end name the byte range of the previous text that text replaces; display_change and
// run_dictation fill them that way, and base_revision names the revision the change applies to.
std::string display(std::string_view channel, std::uint64_t revision, std::uint64_t base_revision,
                    std::uint64_t start, std::uint64_t end, std::string_view text) {
  return Json{{"type", "display.update"}, {"display", channel}, {"revision", revision},
              {"base_revision", base_revision}, {"start", start}, {"end", end}, {"text", text}}
      .dump();
}

namespace {
// True when the byte at at is a UTF-8 continuation byte (10xxxxxx). Positions past the end count
// as character boundaries.
bool is_continuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}
}  // namespace

// Finds the longest common prefix and then the longest common suffix of what remains. Each is
// backed off until it does not cut a UTF-8 character, and the middle is sent as one replacement on
// top of revision - 1. For "cat" to "cart": prefix 2 ("ca"), room 1, suffix 1 ("t"), so the empty
// range 2..2 of before is replaced by "r".
std::string display_change(std::string_view channel, std::uint64_t revision, std::string_view before,
                           std::string_view after) {
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
  while (prefix > 0 && (is_continuation(before, prefix) || is_continuation(after, prefix))) --prefix;
  std::size_t suffix = 0;
  // Limiting the suffix to what the prefix left keeps the two from overlapping, so end is never
  // below start. For "aa" to "aaa" this gives prefix 2, room 0, and an insertion of "a" at 2.
  const std::size_t room = std::min(before.size(), after.size()) - prefix;
  while (suffix < room && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
  // Shrinks the suffix until its first byte starts a character in both texts; the prefix was
  // shrunk the same way, so the sent text is whole UTF-8.
  while (suffix > 0 && (is_continuation(before, before.size() - suffix) || is_continuation(after, after.size() - suffix))) {
    --suffix;
  }
  return display(channel, revision, revision - 1, prefix, before.size() - suffix,
                 after.substr(prefix, after.size() - suffix - prefix));
}

std::string result(std::optional<std::string> coverage, std::optional<std::string> untranslated) {
  Json message{{"type", "dictation.result"}};
  if (coverage) message["coverage"] = *coverage;
  if (untranslated) message["untranslated"] = *untranslated;
  return message.dump();
}

// Absent optionals are left out of the message rather than sent as null, and billable seconds nest
// under usage.
std::string terminal(std::string_view type, std::optional<std::string> code,
                     std::optional<std::string> ending_reason, std::optional<double> billable_seconds) {
  Json message{{"type", type}};
  if (code) message["code"] = *code;
  if (ending_reason) message["ending_reason"] = *ending_reason;
  if (billable_seconds) message["usage"] = Json{{"billable_seconds", *billable_seconds}};
  return message.dump();
}

}  // namespace msg

// A type never received counts as 0, so a wait on a count needs no prior entry.
std::size_t StreamRecord::count_of(std::string_view type) const {
  const auto it = text_type_counts.find(type);
  return it == text_type_counts.end() ? 0 : it->second;
}

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

// Operations report into ec instead of throwing, so coroutines handle every failure as a plain
// value.
auto awaitable_with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// HTTP header names are case-insensitive, so handlers receive them lowercased.
std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

}  // namespace

// Holds the server state. Members used by both the server thread and the test thread are guarded
// by mutex. ssl_context, io, acceptor and the Stream objects are used from the server thread once
// start has launched it.
struct DevService::Impl {
  // Loads the chain and the key from in-memory PEM. A bad PEM throws here, and start turns the
  // exception into an error.
  explicit Impl(const TestPki& pki) : ssl_context(ssl::context::tls_server) {
    ssl_context.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    ssl_context.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
  }

  // Shared with the tests' thread: guarded by `mutex`.
  mutable std::mutex mutex;
  // Notified after each change to records or accepted, so wait_for_stream_end re-checks its
  // condition.
  mutable std::condition_variable changed;
  StreamScript script;
  // Keyed by method and path without the query; registering the same pair again replaces the
  // handler.
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  // One entry per stream upgrade attempt, in arrival order. Entries are only appended, so an index
  // stays valid for the life of the service.
  std::vector<StreamRecord> records;
  std::size_t accepted = 0;

  ssl::context ssl_context;
  // Declared after everything the connections use, so that destroying it (which destroys the
  // suspended connections) happens while those are still alive.
  asio::io_context io;
  // Optional so start can open it step by step once io exists.
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // One streaming connection after its upgrade: the server's reader records what arrives and
  // wakes the script, which runs its steps in turn. Both run on the single server thread.
  struct Stream {
    // notify shares the websocket's executor. It is set never to expire and is cancelled to wake a
    // script waiting on the record.
    Stream(Impl& impl, std::size_t index, TlsStream tls)
        : impl(impl), index(index), ws(std::move(tls)), notify(ws.get_executor()) {}
    Impl& impl;
    std::size_t index;
    WsStream ws;
    asio::steady_timer notify;
    // Set by the reader when the connection ends, so waits stop instead of sleeping forever.
    bool over = false;
    // Makes the reader return at its next completed read without recording anything more.
    bool reading_stopped = false;
  };

  // Notifies after releasing the lock, so woken test threads do not block on it.
  template <class F>
  void update_record(std::size_t index, F change) {
    {
      std::lock_guard lock(mutex);
      change(records[index]);
    }
    changed.notify_all();
  }

  template <class Predicate>
  bool record_holds(std::size_t index, Predicate predicate) const {
    std::lock_guard lock(mutex);
    return predicate(records[index]);
  }

  // Returns when the acceptor is closed or its wait is aborted; any other accept error is skipped
  // and the loop accepts again. Each connection runs as its own detached coroutine on io.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(awaitable_with(ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      changed.notify_all();
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // A failed handshake or read ends the connection without a reply. An upgrade on the stream path
  // hands the TLS stream over and never returns to HTTP, while other upgrade requests are answered
  // as plain requests.
  asio::awaitable<void> serve(tcp::socket socket) {
    TlsStream tls(beast::tcp_stream(std::move(socket)), ssl_context);
    error_code ec;
    co_await tls.async_handshake(ssl::stream_base::server, awaitable_with(ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(tls, buffer, request, awaitable_with(ec));
      if (ec) co_return;
      const std::string target(request.target());
      // The query is cut off for routing and for the stream check, but handlers still get the full
      // target.
      const std::string path = target.substr(0, target.find('?'));
      if (websocket::is_upgrade(request) && path == kStreamEndpoint) {
        // tls and request move into the stream coroutine, so this coroutine must not touch them
        // afterwards; hence the co_return.
        auto streaming = serve_stream(std::move(tls), std::move(request));
        co_await std::move(streaming);
        co_return;
      }
      std::optional<std::size_t> stall_after;
      http::response<http::string_body> response = answer(request, path, stall_after);
      // A reply with stall_after sends only part of its body, and the server then neither finishes
      // it nor closes the connection.
      if (stall_after) {
        auto stalling = stall(tls, std::move(response), *stall_after);
        co_await std::move(stalling);
        co_return;
      }
      // keep_alive mirrors the request, so the loop serves more requests on one connection until
      // the client asks to close or a write fails.
      const bool keep_alive = response.keep_alive();
      co_await http::async_write(tls, response, awaitable_with(ec));
      if (ec || !keep_alive) break;
    }
    // Shutdown errors are ignored, since the coroutine ends either way.
    co_await tls.async_shutdown(awaitable_with(ec));
  }

  // Sends the head and the first `sent` bytes of the body, then holds the connection, reading
  // nothing the client would care about, until the client closes it.
  asio::awaitable<void> stall(TlsStream& tls, http::response<http::string_body> response, std::size_t sent) {
    // The head goes out through a serializer, and at most sent body bytes are written directly, so
    // Content-Length still announces the full body. The read loop then drains input until the
    // client closes the connection or an error occurs.
    error_code ec;
    http::response_serializer<http::string_body> head(response);
    co_await http::async_write_header(tls, head, awaitable_with(ec));
    if (ec) co_return;
    const std::string& body = response.body();
    co_await asio::async_write(tls, asio::buffer(body.data(), std::min(sent, body.size())), awaitable_with(ec));
    std::array<char, 1024> ignored;
    while (!ec) co_await tls.async_read_some(asio::buffer(ignored), awaitable_with(ec));
  }

  // The handler is copied under the lock and called without it, so a handler may take the
  // account's own lock while tests add routes. An unrouted method and path pair gets a 404
  // not_found JSON reply.
  http::response<http::string_body> answer(const http::request<http::string_body>& request,
                                           const std::string& path, std::optional<std::size_t>& stall_after) {
    HttpHandler handler;
    {
      std::lock_guard lock(mutex);
      const auto it = routes.find({std::string(request.method_string()), path});
      if (it != routes.end()) handler = it->second;
    }
    HttpReply reply{404, "application/json", R"({"error":"not_found"})", {}};
    if (handler) {
      HttpRequest call;
      call.method = std::string(request.method_string());
      call.target = std::string(request.target());
      call.path = path;
      // Names are lowercased, and a repeated header keeps its last value.
      for (const auto& field : request) call.headers[lower(field.name_string())] = std::string(field.value());
      call.body = request.body();
      reply = handler(call);
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    response.set(http::field::server, "tervo-dev-service");
    response.set(http::field::content_type, reply.content_type);
    // These are set after server and content type, so a handler header with either name replaces
    // the default.
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(request.keep_alive());
    // Content-Length is set from the body here, before any stall uses this response.
    response.prepare_payload();
    stall_after = reply.stall_after;
    return response;
  }

  // The script is copied under the lock when the upgrade arrives, so a later set_stream_script
  // affects only later connections. The record is appended at once, so tests see the attempt even
  // if the upgrade is refused.
  asio::awaitable<void> serve_stream(TlsStream tls, http::request<http::string_body> request) {
    StreamScript current;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      current = script;
      StreamRecord record;
      record.target = std::string(request.target());
      record.host = std::string(request[http::field::host]);
      record.authorization = std::string(request[http::field::authorization]);
      for (const auto& field : request) record.header_names.emplace_back(field.name_string());
      index = records.size();
      records.push_back(std::move(record));
    }
    changed.notify_all();
    // A status of 0 leaves answered_status as it was and only marks the record ended.
    const auto mark_over = [this, index](std::uint16_t status) {
      update_record(index, [status](StreamRecord& record) {
        if (status != 0) record.answered_status = status;
        record.ended = true;
      });
    };

    error_code ec;
    // The request is read and discarded until the client gives up, so the upgrade gets no response
    // at all.
    if (current.never_answer_upgrade) {
      std::array<char, 256> sink{};
      while (!ec) co_await tls.async_read_some(asio::buffer(sink), awaitable_with(ec));
      mark_over(0);
      co_return;
    }
    // The delay runs before the key check and before any answer is sent.
    if (current.upgrade_delay.count() > 0) {
      asio::steady_timer delay(io, current.upgrade_delay);
      co_await delay.async_wait(awaitable_with(ec));
    }
    std::uint16_t status = current.upgrade_status;
    // With required_key set, any other Authorization value is refused with 401 even when
    // upgrade_status is 101.
    if (current.required_key && request[http::field::authorization] != "Bearer " + *current.required_key) {
      status = 401;
    }
    // Any status other than 101 goes out as a JSON error, e.g. 503 gives an error of "status 503",
    // followed by a TLS shutdown.
    if (status != 101) {
      http::response<http::string_body> refusal{static_cast<http::status>(status), request.version()};
      refusal.set(http::field::server, "tervo-dev-service");
      refusal.set(http::field::content_type, "application/json");
      refusal.body() = fmt::format(R"({{"error":"status {}"}})", status);
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(tls, refusal, awaitable_with(ec));
      co_await tls.async_shutdown(awaitable_with(ec));
      mark_over(status);
      co_return;
    }

    // Stream is shared with the reader, and the reader's copy keeps it alive if this coroutine
    // ends first.
    auto stream = std::make_shared<Stream>(*this, index, std::move(tls));
    co_await stream->ws.async_accept(request, awaitable_with(ec));
    if (ec) {
      mark_over(0);
      co_return;
    }
    // answered_status becomes 101 only after the websocket accept succeeded.
    update_record(index, [](StreamRecord& record) { record.answered_status = 101; });
    // The reader starts before the script, so messages arriving during the first steps are
    // recorded.
    asio::co_spawn(io, read_client(stream), asio::detached);
    co_await run_script(*stream, current.steps);
    // The connection stays until the client leaves, so its Close is recorded.
    co_await wait_until(*stream, kNever);
  }

  // Each message is recorded under the lock, then notify is cancelled to wake a script waiting on
  // the record. A text message gets its type when it parses to a JSON object with a string type. A
  // binary message keeps its size, its bytes and its first byte.
  asio::awaitable<void> read_client(std::shared_ptr<Stream> stream) {
    beast::flat_buffer buffer;
    error_code ec;
    for (;;) {
      buffer.clear();
      co_await stream->ws.async_read(buffer, awaitable_with(ec));
      // Checked after the read completes, so after StopReading the next incoming message is
      // dropped and the loop ends without marking the stream over.
      if (stream->reading_stopped) co_return;
      if (ec) break;
      ClientMessage message;
      message.at = Clock::now();
      if (stream->ws.got_text()) {
        message.kind = ClientMessage::Kind::Text;
        message.text = beast::buffers_to_string(buffer.data());
        const Json parsed = Json::parse(message.text, nullptr, false);
        if (parsed.is_object()) {
          const auto type = parsed.find("type");
          if (type != parsed.end() && type->is_string()) message.type = type->get<std::string>();
        }
      } else {
        message.kind = ClientMessage::Kind::Binary;
        message.size = buffer.size();
        message.data = beast::buffers_to_string(buffer.data());
        if (buffer.size() > 0) message.first_byte = static_cast<std::uint8_t>(message.data.front());
      }
      update_record(stream->index, [&message](StreamRecord& record) {
        if (message.kind == ClientMessage::Kind::Binary) ++record.binary_count;
        if (!message.type.empty()) ++record.text_type_counts[message.type];
        record.messages.push_back(std::move(message));
      });
      stream->notify.cancel();
    }
    // Only a close frame from the client adds a Close entry with its code and reason; any other
    // error just ends the record.
    const bool closed = ec == websocket::error::closed;
    const auto reason = stream->ws.reason();
    // Set before waking, so a script in wait_until returns false instead of waiting again.
    stream->over = true;
    update_record(stream->index, [&](StreamRecord& record) {
      if (closed) {
        ClientMessage close;
        close.kind = ClientMessage::Kind::Close;
        close.close_code = reason.code;
        close.close_reason = std::string(reason.reason.c_str());
        close.at = Clock::now();
        record.messages.push_back(std::move(close));
      }
      record.ended = true;
    });
    stream->notify.cancel();
  }

  // Waits until the record satisfies the predicate; false when the connection ended first.
  template <class Predicate>
  asio::awaitable<bool> wait_until(Stream& stream, const Predicate& predicate) {
    // The predicate is checked under the lock before each wait, and only a cancel from the reader
    // ends the wait. The reader and the script share the single server thread, so no wake can slip
    // in between the check and the wait.
    for (;;) {
      if (record_holds(stream.index, predicate)) co_return true;
      if (stream.over) co_return false;
      stream.notify.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await stream.notify.async_wait(awaitable_with(ec));
    }
  }

  // Never satisfied, so waiting on it lasts until the connection is over.
  static constexpr auto kNever = [](const StreamRecord&) { return false; };

  asio::awaitable<void> send_text(Stream& stream, const std::string& text) {
    error_code ec;
    stream.ws.text(true);
    auto buffer = asio::buffer(text);
    // The time the message leaves: the client may have it, and act on it, before this coroutine
    // hears that the write is done.
    const auto at = Clock::now();
    co_await stream.ws.async_write(buffer, awaitable_with(ec));
    if (!ec) {
      // Only successful writes are recorded in sent.
      update_record(stream.index, [&text, at](StreamRecord& record) { record.sent.push_back({text, at}); });
    }
  }

  // Steps run strictly in order. A wait that ends because the connection ended stops the script,
  // while failed writes are ignored and the next step still runs.
  asio::awaitable<void> run_script(Stream& stream, const std::vector<ScriptStep>& steps) {
    error_code ec;
    for (const auto& current : steps) {
      if (auto* wait = std::get_if<step::WaitText>(&current)) {
        const auto type = wait->type;
        const auto count = wait->count;
        auto enough = [type, count](const StreamRecord& r) { return r.count_of(type) >= count; };
        if (!co_await wait_until(stream, enough)) co_return;
      } else if (auto* binary = std::get_if<step::WaitBinary>(&current)) {
        const auto count = binary->count;
        auto enough = [count](const StreamRecord& r) { return r.binary_count >= count; };
        if (!co_await wait_until(stream, enough)) co_return;
      } else if (std::holds_alternative<step::WaitEnd>(current)) {
        co_await wait_until(stream, kNever);
      } else if (auto* delay = std::get_if<step::Delay>(&current)) {
        asio::steady_timer timer(io, delay->duration);
        co_await timer.async_wait(awaitable_with(ec));
      } else if (auto* text = std::get_if<step::SendText>(&current)) {
        co_await send_text(stream, text->text);
      } else if (auto* bytes = std::get_if<step::SendBinary>(&current)) {
        // Sends a binary message of the requested size with every byte set to one fixed value.
        std::vector<std::uint8_t> payload(bytes->size, 0x5A);
        stream.ws.binary(true);
        auto buffer = asio::buffer(payload);
        co_await stream.ws.async_write(buffer, awaitable_with(ec));
      } else if (std::holds_alternative<step::SendPing>(current)) {
        const websocket::ping_data payload;
        co_await stream.ws.async_ping(payload, awaitable_with(ec));
      } else if (auto* close = std::get_if<step::Close>(&current)) {
        const websocket::close_reason reason(close->code);
        co_await stream.ws.async_close(reason, awaitable_with(ec));
      } else if (std::holds_alternative<step::StopReading>(current)) {
        // Only sets the flag; the reader acts on it when its pending read completes.
        stream.reading_stopped = true;
      } else if (std::holds_alternative<step::Drop>(current)) {
        // Closes the TCP socket beneath TLS and the websocket, with no close handshake.
        beast::get_lowest_layer(stream.ws).close();
      } else if (auto* dictate = std::get_if<step::Dictate>(&current)) {
        // A frames_per_word of 0 is treated as 1.
        co_await run_dictation(stream, std::max<std::size_t>(dictate->frames_per_word, 1));
      }
    }
  }

  // Sends one word each time frames_per_word more binary messages have arrived: first two display
  // updates appending the word, one per channel, then a partial with the whole text. On audio.end
  // it sends a final transcript, a result and session.completed, billing 40 ms per binary message.
  // session.cancel ends it silently.
  asio::awaitable<void> run_dictation(Stream& stream, std::size_t frames_per_word) {
    static constexpr std::array<std::string_view, 12> kWords = {
        "this", "is", "the", "local", "stand-in", "speaking", "one", "word", "for", "every", "second", "heard"};
    std::string text;
    std::uint64_t revision = 0;
    std::size_t words = 0;
    for (;;) {
      // next counts from the words already sent, so a burst of frames yields one word per wake.
      // With 3 per word and 7 frames present after the first word, the second word goes out at
      // once and the third waits for frame 9.
      const std::size_t next = (words + 1) * frames_per_word;
      auto ready = [next](const StreamRecord& r) {
        return r.binary_count >= next || r.count_of("audio.end") > 0 || r.count_of("session.cancel") > 0;
      };
      if (!co_await wait_until(stream, ready)) co_return;
      StreamRecord snapshot;
      {
        std::lock_guard lock(mutex);
        // A snapshot taken under the lock lets the checks below see one consistent record.
        snapshot = records[stream.index];
      }
      // Cancel is checked before audio.end, so a session that has both ends without the completion
      // messages.
      if (snapshot.count_of("session.cancel") > 0) co_return;
      if (snapshot.count_of("audio.end") > 0) {
        // Whole milliseconds first, so 115 frames bill 4.6 s rather than 4.6000000000000005.
        const double seconds = static_cast<double>(snapshot.binary_count * 40) / 1000.0;
        const std::string ending[] = {msg::final_transcript(text), msg::result("original", std::nullopt),
                                      msg::terminal("session.completed", std::nullopt, "audio_end", seconds)};
        for (const auto& message : ending) co_await send_text(stream, message);
        co_return;
      }
      // Words cycle through the 12 entries. Each word after the first carries a leading space, so
      // byte offsets match the accumulated text.
      const std::string piece = (words == 0 ? "" : " ") + std::string(kWords[words % kWords.size()]);
      // Both updates insert at the current end, with start equal to end equal to text.size(), on
      // top of the current revision.
      const std::string updates[] = {
          msg::display("original", revision + 1, revision, text.size(), text.size(), piece),
          msg::display("english", revision + 1, revision, text.size(), text.size(), piece)};
      for (const auto& update : updates) co_await send_text(stream, update);
      text += piece;
      ++revision;
      ++words;
      const std::string heard = msg::partial(text);
      co_await send_text(stream, heard);
    }
  }
};

DevService::DevService(std::unique_ptr<Impl> impl, std::uint16_t port, TestPki pki)
    : impl_(std::move(impl)), port_(port), pki_(std::move(pki)) {}

// Uses the given PKI or makes one for options.names. A port of 0 binds a free port, which is read
// back before the server thread starts.
std::expected<std::unique_ptr<DevService>, std::string> DevService::start(DevServiceOptions options) {
  TestPki pki;
  if (options.pki) {
    pki = std::move(*options.pki);
  } else {
    auto made = make_test_pki(options.names);
    if (!made) return std::unexpected(made.error());
    pki = std::move(*made);
  }
  try {
    auto impl = std::make_unique<Impl>(pki);
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), options.port);
    // Opened step by step rather than by the acceptor's constructor, whose exception text ends
    // in Boost's source location: a taken port is an everyday mistake and is said plainly.
    impl->acceptor.emplace(impl->io);
    error_code ec;
    impl->acceptor->open(loopback.protocol(), ec);
    // Each step runs only if the previous one succeeded, so ec holds the first failure.
    if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor->bind(loopback, ec);
    if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) {
      return std::unexpected(fmt::format(
          "127.0.0.1:{} is in use, perhaps by another stand-in: start this one with --port 0 for a free port, "
          "or with --port N for another",
          options.port));
    }
    if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, ec.message()));
    const std::uint16_t port = impl->acceptor->local_endpoint().port();
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    // The thread keeps a raw pointer, which stays valid because the unique_ptr moves into the
    // DevService without moving the Impl, and the destructor joins the thread before the Impl is
    // destroyed.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
      // The handlers never throw (every operation reports through an error code), so one
      // run drives the server until the destructor stops it.
      raw->io.run();
    });
    return std::unique_ptr<DevService>(new DevService(std::move(impl), port, std::move(pki)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start the stand-in service: ") + e.what());
  }
}

// io.stop makes run return, then the join waits for the thread. Suspended coroutines and the
// acceptor are destroyed later, with the Impl.
DevService::~DevService() {
  // The acceptor closes with the rest of the service once its thread has ended.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string DevService::api_base() const { return fmt::format("https://127.0.0.1:{}", port_); }

// Takes effect for streams whose upgrade arrives afterwards.
void DevService::set_stream_script(StreamScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void DevService::route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::size_t DevService::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<StreamRecord> DevService::streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// Waits on changed until the record at index exists and has ended, or until the timeout passes. An
// index not yet created is waited for too. Returns a copy of the record, or nullopt on timeout.
std::optional<StreamRecord> DevService::wait_for_stream_end(std::size_t index,
                                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  const bool ended = impl_->changed.wait_for(lock, timeout, [&] {
    return index < impl_->records.size() && impl_->records[index].ended;
  });
  if (!ended) return std::nullopt;
  return impl_->records[index];
}

}  // namespace tervo::dev
