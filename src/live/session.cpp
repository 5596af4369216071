#include "live/session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <deque>
#include <cctype>
#include <exception>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "base/diag_log.h"
#include "base/utf8.h"
#include "config/config.h"
#include "live/display.h"
#include "live/service_connection.h"
#include "live/service_message.h"

namespace tervo {

namespace asio = boost::asio;
using live_detail::Clock;
using live_detail::ConnectResult;
using live_detail::LoopWake;
using live_detail::ServiceConnection;
using live_detail::ServiceMessage;

LiveSessionOptions default_live_session_options() {
  LiveSessionOptions options;
  options.api_base = std::string(build_api_base());
  return options;
}

namespace {

bool is_dns_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// A header value may hold the tab but no other control byte: a line feed would end the field
// and let the key write further header lines.
bool is_valid_field_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// Blank: nothing left once white space is trimmed from both ends, i.e. every character is
// white space. The text is valid UTF-8 (the JSON reader checks it).
bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8_at(text, at);
    if (!decoded || !is_unicode_white_space(decoded->first)) return false;
    at += decoded->second;
  }
  return true;
}

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct Ending {
  LiveOutcome outcome;
  enum class Goodbye { Close, Drop } goodbye = Goodbye::Drop;
};

Ending end_with_close(std::string reason) { return {{false, std::move(reason)}, Ending::Goodbye::Close}; }
Ending end_by_dropping(std::string reason) { return {{false, std::move(reason)}, Ending::Goodbye::Drop}; }

// One run of the session once connected: "session.start", then the loop and its handlers.
// Lives in the session's coroutine frame and runs on its strand.
class Session {
 public:
  Session(AppContext& app, std::uint64_t id, const LiveSessionOptions& options,
          ServiceConnection& connection, Receiver<LiveInput>& input, LoopWake& wake,
          Clock::time_point task_start)
      : app_(app),
        id_(id),
        options_(options),
        connection_(connection),
        input_(input),
        wake_(wake),
        task_start_(task_start),
        stream_start_(task_start),
        deadline_(task_start + options.connect_limit),
        random_(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count() ^ id)) {}

  asio::awaitable<Ending> run(std::string start_message) {
    auto opening = send_text(std::move(start_message));
    const Sent opened = co_await std::move(opening);
    if (auto failed = ending_of(opened)) co_return std::move(*failed);
    for (;;) {
      auto ready = take_ready_source();
      std::optional<Ending> ending;
      if (auto* input = std::get_if<InputItem>(&ready)) {
        ending = co_await handle_input(*input);
      } else if (auto* message = std::get_if<ServiceMessage>(&ready)) {
        ending = co_await handle_service_message(*message);
      } else if (std::holds_alternative<DeadlinePassed>(ready)) {
        ending = end_with_close("timeout");
      } else {
        co_await wake_.wait_until(deadline_);
        continue;
      }
      if (ending) co_return std::move(*ending);
    }
  }

 private:
  struct InputItem {
    std::optional<LiveInput> input;  // none: every sender is gone
  };
  struct DeadlinePassed {};
  using Ready = std::variant<std::monostate, InputItem, ServiceMessage, DeadlinePassed>;

  // How a send ended. Only Sent and Failed leave the connection usable for a Close; every
  // other outcome gives up a write that is still pending, which fails the stream.
  enum class Sent { Yes, Failed, TimedOut, DeadlinePassed, Cancelled };
  enum class WhileSending { TakeInput, IgnoreInput };

  std::optional<Ending> ending_of(Sent sent) const {
    switch (sent) {
      case Sent::Yes: return std::nullopt;
      case Sent::Failed:
      case Sent::TimedOut: return end_by_dropping(connection_error());
      case Sent::DeadlinePassed: return end_by_dropping("timeout");
      case Sent::Cancelled: return end_by_dropping(cancel_reason_);
    }
    return std::nullopt;
  }

  static std::string reason_of_cancel(const LiveInput* input) {
    const auto* failure = input != nullptr ? std::get_if<LiveFailure>(input) : nullptr;
    return failure != nullptr ? failure->reason : std::string("cancelled");
  }

  // (Named locals around every co_await: g++ 12 miscompiles temporaries made inside one.)
  asio::awaitable<Sent> send_text(std::string text, WhileSending mode = WhileSending::TakeInput) {
    connection_.start_write_text(std::move(text));
    auto finishing = finish_send(mode);
    const Sent sent = co_await std::move(finishing);
    co_return sent;
  }

  asio::awaitable<Sent> send_binary(std::vector<std::uint8_t> frame) {
    connection_.start_write_binary(std::move(frame));
    auto finishing = finish_send(WhileSending::TakeInput);
    const Sent sent = co_await std::move(finishing);
    co_return sent;
  }

  // Waits for the write under way, and meanwhile for the session's deadline, the write limit
  // and a Cancel, whichever comes first. A service that stops reading fills the connection's
  // buffers, and then nothing completes a write but the end of the connection.
  asio::awaitable<Sent> finish_send(WhileSending mode) {
    const auto limit = Clock::now() + options_.write_limit;
    for (;;) {
      if (const auto outcome = connection_.write_outcome()) co_return *outcome ? Sent::Yes : Sent::Failed;
      if (mode == WhileSending::TakeInput) take_input_while_sending();
      const auto now = Clock::now();
      if (now >= deadline_) co_return Sent::DeadlinePassed;
      if (now >= limit) co_return Sent::TimedOut;
      if (cancelled_at_ && now >= *cancelled_at_ + options_.cancel_grace) co_return Sent::Cancelled;
      auto until = std::min(deadline_, limit);
      if (cancelled_at_) until = std::min(until, *cancelled_at_ + options_.cancel_grace);
      co_await wake_.wait_until(until);
    }
  }

  // Moves what the input holds into the backlog while a send is pending, so that nothing waits
  // behind a write: a Finish starts the wait for the result at once (once streaming), and a
  // Cancel or the closed channel leaves the write only a short grace. Both end the reading, as
  // they do when the loop takes them.
  void take_input_while_sending() {
    while (!finish_pending_ && !audio_end_sent_ && !backlog_closed_) {
      auto received = input_.try_recv();
      if (received.first == Receiver<LiveInput>::Status::Empty) return;
      const bool closed = received.first == Receiver<LiveInput>::Status::Closed;
      if (closed || std::holds_alternative<LiveCancel>(*received.second) ||
          std::holds_alternative<LiveFailure>(*received.second)) {
        // From here the pending write has only the cancel grace; given up for it, the session
        // ends with the reason of the Cancel or of the capture's failure.
        cancelled_at_ = Clock::now();
        cancel_reason_ = reason_of_cancel(closed ? nullptr : &*received.second);
        backlog_closed_ = true;
      } else if (std::holds_alternative<LiveFinish>(*received.second)) {
        backlog_closed_ = true;
        if (started_) deadline_ = std::min(deadline_, Clock::now() + options_.result_wait);
      }
      backlog_.push_back(std::move(received.second));
    }
  }

  // Looks at the three sources starting from a pseudo-random one, so none of them can starve
  // the others when several are ready together.
  Ready take_ready_source() {
    const unsigned first = random_() % 3;
    for (unsigned i = 0; i < 3; ++i) {
      switch ((first + i) % 3) {
        case 0: {
          if (finish_pending_ || audio_end_sent_) break;
          if (!backlog_.empty()) {
            Ready ready;
            ready.emplace<InputItem>().input.swap(backlog_.front());
            backlog_.pop_front();
            return ready;
          }
          auto received = input_.try_recv();
          if (received.first == Receiver<LiveInput>::Status::Empty) break;
          Ready ready;
          ready.emplace<InputItem>().input.swap(received.second);
          return ready;
        }
        case 1:
          if (auto message = connection_.next_message()) return std::move(*message);
          break;
        default:
          if (Clock::now() >= deadline_) return DeadlinePassed{};
          break;
      }
    }
    return std::monostate{};
  }

  asio::awaitable<std::optional<Ending>> handle_input(InputItem& item) {
    if (!item.input || std::holds_alternative<LiveCancel>(*item.input) ||
        std::holds_alternative<LiveFailure>(*item.input)) {
      // A failed capture is abandoned the same way, with its own reason.
      std::string reason = reason_of_cancel(item.input ? &*item.input : nullptr);
      if (started_) {
        // The session.cancel gets a grace of its own, also after a write that used some of it.
        cancelled_at_ = Clock::now();
        cancel_reason_ = reason;
        // Nothing more is read: whatever follows a Cancel is dropped.
        std::string message = R"({"type":"session.cancel"})";
        auto sending = send_text(std::move(message), WhileSending::IgnoreInput);
        const Sent sent = co_await std::move(sending);
        if (sent != Sent::Yes && sent != Sent::Failed) co_return end_by_dropping(std::move(reason));
      }
      co_return end_with_close(std::move(reason));
    }
    if (auto* audio = std::get_if<LiveAudio>(&*item.input)) {
      if (!started_) {
        held_frames_.push_back(std::move(audio->frame));
        co_return std::nullopt;
      }
      auto sending = send_binary(std::move(audio->frame));
      const Sent sent = co_await std::move(sending);
      co_return ending_of(sent);
    }
    // Finish: the input is not read again in this session.
    if (!started_) {
      finish_pending_ = true;
      co_return std::nullopt;
    }
    co_return co_await send_audio_end();
  }

  // The wait for the result starts as "audio.end" goes out, and bounds its sending too (a
  // Finish taken during an earlier send started it already).
  asio::awaitable<std::optional<Ending>> send_audio_end() {
    deadline_ = std::min(deadline_, Clock::now() + options_.result_wait);
    audio_end_sent_ = true;
    std::string audio_end = R"({"type":"audio.end"})";
    auto sending = send_text(std::move(audio_end));
    const Sent sent = co_await std::move(sending);
    co_return ending_of(sent);
  }

  asio::awaitable<std::optional<Ending>> handle_service_message(ServiceMessage& message) {
    if (message.kind == ServiceMessage::Kind::End) co_return end_by_dropping(connection_error());
    if (message.kind != ServiceMessage::Kind::Text) co_return std::nullopt;
    auto event = read_service_message(message.text);
    if (!event) co_return std::nullopt;

    if (std::holds_alternative<ServiceStarted>(*event)) co_return co_await on_started();
    if (auto* transcript = std::get_if<ServiceTranscript>(&*event)) {
      if (transcript->is_final) ++finals_;
      on_transcript(transcript->text);
    } else if (auto* result = std::get_if<ServiceResult>(&*event)) {
      on_result(*result);
    } else if (auto* display = std::get_if<ServiceDisplay>(&*event)) {
      on_display_update(*display);
    } else if (auto* end = std::get_if<ServiceEnd>(&*event)) {
      co_return on_terminal(*end);
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Ending>> on_started() {
    if (started_) co_return std::nullopt;  // only the first one starts the stream
    started_ = true;
    stream_start_ = Clock::now();
    diag_logf("live: started in {} ms; sending {} held frames", whole_ms(stream_start_ - task_start_),
              held_frames_.size());
    deadline_ = Clock::now() + options_.stream_limit;
    auto held = std::move(held_frames_);
    held_frames_.clear();
    for (auto& frame : held) {
      auto sending = send_binary(std::move(frame));
      const Sent sent = co_await std::move(sending);
      if (auto failed = ending_of(sent)) co_return failed;
    }
    if (finish_pending_) co_return co_await send_audio_end();
    co_return std::nullopt;
  }

  void on_transcript(const std::string& text) {
    if (is_blank(text)) return;
    const auto now = Clock::now();
    if (last_heard_ && now - *last_heard_ < options_.heard_interval) return;
    last_heard_ = now;
    emit_live_event(app_, id_, LiveHeard{});
  }

  void on_result(ServiceResult& result) {
    diag_logf("live: result {}", result.coverage);
    emit_live_event(app_, id_, LiveResult{std::move(result.coverage), std::move(result.untranslated)});
  }

  void on_display_update(const ServiceDisplay& display) {
    DisplayState* state = nullptr;
    if (display.channel == kOriginalChannel) {
      state = &original_;
    } else if (display.channel == kEnglishChannel) {
      state = &english_;
    } else {
      return;
    }
    if (!apply_display_update(*state, display.update)) {
      diag_logf("live: {} display update out of order", display.channel);
      return;
    }
    if (!first_text_logged_) {
      first_text_logged_ = true;
      diag_logf("live: first {} text {} ms after start", display.channel, whole_ms(Clock::now() - stream_start_));
    }
    emit_live_event(app_, id_, LiveDisplay{display.channel, state->text});
  }

  Ending on_terminal(ServiceEnd& end) {
    const auto session_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stream_start_).count();
    diag_logf("live: {}, {} finals, billed {} s, session {} s", end.type, finals_, format_billed(end.billed),
              session_seconds);
    if (original_.broken || english_.broken) return end_with_close("out_of_order");
    return {{end.type == "session.completed", std::move(end.reason)}, Ending::Goodbye::Close};
  }

  AppContext& app_;
  std::uint64_t id_;
  const LiveSessionOptions& options_;
  ServiceConnection& connection_;
  Receiver<LiveInput>& input_;
  LoopWake& wake_;

  Clock::time_point task_start_;
  Clock::time_point stream_start_;
  Clock::time_point deadline_;
  std::vector<std::vector<std::uint8_t>> held_frames_;
  // Input taken while a send was pending, in order; none stands for the closed channel.
  std::deque<std::optional<LiveInput>> backlog_;
  bool backlog_closed_ = false;  // it ends with a Finish, a Cancel or the closed channel
  std::optional<Clock::time_point> cancelled_at_;
  std::string cancel_reason_ = "cancelled";
  bool started_ = false;
  bool finish_pending_ = false;
  bool audio_end_sent_ = false;
  std::uint32_t finals_ = 0;
  std::optional<Clock::time_point> last_heard_;
  bool first_text_logged_ = false;
  DisplayState original_;
  DisplayState english_;
  std::minstd_rand random_;
};

// Runs on the session's strand: the reader, the connect and the loop all share it.
asio::awaitable<LiveOutcome> session_on_strand(AppContext& app, std::string key, std::string output,
                                               Receiver<LiveInput> input, std::uint64_t session_id,
                                               LiveSessionOptions options) {
  const auto task_start = Clock::now();
  auto endpoint = parse_service_endpoint(options.api_base);
  if (!endpoint) co_return LiveOutcome{false, connection_error()};
  std::string authorization = fmt::format("Bearer {}", key);
  if (!is_valid_field_value(authorization)) co_return LiveOutcome{false, "no_key"};

  const auto strand = co_await asio::this_coro::executor;
  auto wake = std::make_shared<LoopWake>(strand);
  wake->listen();
  // However the session ends, the doorbell's watch goes with it (it holds the wake-up).
  struct StopListening {
    LoopWake& wake;
    ~StopListening() { wake.stop(); }
  } stop_listening{*wake};
  input.set_waker([wake] { wake->poke_from_any_thread(); });
  auto connection = ServiceConnection::create(strand, wake);
  if (!connection) co_return LiveOutcome{false, connection_error()};

  // The resolver cannot be cancelled, so the connect runs on its own and the loop below races
  // its result against the limit instead of waiting for it.
  auto connected = std::make_shared<std::optional<ConnectResult>>();
  auto connect = ServiceConnection::connect(connection, *endpoint, std::move(authorization));
  asio::co_spawn(strand, std::move(connect),
                 asio::bind_executor(strand, [connected, wake](std::exception_ptr, ConnectResult result) {
                   *connected = result;
                   wake->poke();
                 }));
  const auto connect_deadline = task_start + options.connect_limit;
  while (!*connected) {
    if (Clock::now() >= connect_deadline) {
      connection->abandon();
      co_return LiveOutcome{false, connection_error()};
    }
    co_await wake->wait_until(connect_deadline);
  }
  const ConnectResult result = **connected;
  if (result.status == ConnectResult::Status::Refused) {
    co_return LiveOutcome{false, handshake_error_class(result.http_status)};
  }
  if (result.status != ConnectResult::Status::Open) {
    connection->drop();
    co_return LiveOutcome{false, connection_error()};
  }
  diag_logf("live: connected in {} ms", whole_ms(Clock::now() - task_start));
  connection->start_reader();

  Session session(app, session_id, options, *connection, input, *wake, task_start);
  Ending ending = co_await session.run(session_start_message(output));
  if (ending.goodbye == Ending::Goodbye::Close) {
    connection->close_in_background(options.close_grace);
  } else {
    connection->drop();
  }
  co_return std::move(ending.outcome);
}

}  // namespace

std::optional<ServiceEndpoint> parse_service_endpoint(std::string_view api_base) {
  constexpr std::string_view kScheme = "https://";
  if (!starts_with_ignoring_case(api_base, kScheme)) return std::nullopt;
  std::string_view rest = api_base.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  ServiceEndpoint endpoint;
  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
    bracketed = true;
    for (const char c : host) {
      if (!is_ipv6_char(c)) return std::nullopt;
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    for (const char c : host) {
      if (!is_dns_char(c)) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(port);
  }
  endpoint.host = std::string(host);
  endpoint.host_field = bracketed ? fmt::format("[{}]", host) : std::string(host);
  if (endpoint.port != 443) endpoint.host_field += fmt::format(":{}", endpoint.port);
  return endpoint;
}

std::string handshake_error_class(std::uint16_t status) {
  switch (status) {
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 429:
      return "rate_limited";
    case 503:
      return "unavailable";
    default:
      return fmt::format("http_{}", status);
  }
}

std::string connection_error() { return "connection"; }

std::string session_start_message(std::string_view output) {
  // nlohmann's object keeps its members sorted by key, which is the order the service expects.
  Json message = {{"type", "session.start"},
                  {"format", "pcm_s16le"},
                  {"sample_rate", 16000},
                  {"channels", 1},
                  {"output", output}};
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string format_billed(std::optional<double> seconds) {
  if (!seconds) return "None";
  // Shortest round-trip digits, always with a fractional part: 12 reads 12.0.
  std::string number = fmt::format("{}", *seconds);
  if (number.find_first_of(".ni") == std::string::npos) {
    const auto exponent = number.find('e');
    number.insert(exponent == std::string::npos ? number.size() : exponent, ".0");
  }
  return fmt::format("Some({})", number);
}

asio::awaitable<LiveOutcome> run_live_session(AppContext& app, std::string key, std::string output,
                                              Receiver<LiveInput> input, std::uint64_t session_id,
                                              std::optional<LiveSessionOptions> options) {
  try {
    LiveSessionOptions chosen = options ? std::move(*options) : default_live_session_options();
    const auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto body = session_on_strand(app, std::move(key), std::move(output), std::move(input),
                                  session_id, std::move(chosen));
    auto spawned = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
    LiveOutcome outcome = co_await std::move(spawned);
    co_return outcome;
  } catch (...) {
    // Only memory exhaustion or a broken runtime get here; the session still ends cleanly.
  }
  co_return LiveOutcome{false, connection_error()};
}

asio::awaitable<void> live_session_task(AppContext& app, std::string key, std::string output,
                                        Receiver<LiveInput> input, std::uint64_t session_id,
                                        std::optional<LiveSessionOptions> options) {
  auto run = run_live_session(app, std::move(key), std::move(output), std::move(input), session_id,
                              std::move(options));
  const LiveOutcome outcome = co_await std::move(run);
  diag_logf("live: ended, completed {}, reason {}", outcome.completed, outcome.reason);
  emit_live_event(app, session_id, LiveEnded{outcome.completed, outcome.reason});
}

void emit_live_event(AppContext& app, std::uint64_t session_id, const LiveEvent& event) {
  try {
    const std::string payload = live_event_payload(session_id, event);
    (void)app.shell().emit_to("widget", "live", payload);
  } catch (...) {
    // Only memory exhaustion throws here; the event is dropped like any failed emission.
  }
}

}  // namespace tervo
