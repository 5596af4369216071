#pragma once

// The local stand-in for the speech service: a small HTTPS and WebSocket server on loopback
// with a certificate from a throw-away CA. Tests run it in-process and script what it does on
// the streaming endpoint; `tervo-dev-service` runs it for local development. Plain HTTPS
// requests are routed to handlers that can be added later (account endpoints, an update host);
// anything without a handler gets 404.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "test_pki.h"

namespace tervo::dev {

inline constexpr std::string_view kStreamEndpoint = "/v2/dictation/stream";

// What the stand-in does on one streaming connection after the upgrade, step by step.
namespace step {
// Waits until the client has sent `count` text messages whose "type" is `type`.
struct WaitText {
  std::string type;
  std::size_t count = 1;
};
// Waits until the client has sent `count` binary messages in all.
struct WaitBinary {
  std::size_t count = 1;
};
// Waits until the client's Close arrives or the connection ends.
struct WaitEnd {};
struct Delay {
  std::chrono::milliseconds duration{0};
};
struct SendText {
  std::string text;
};
struct SendBinary {
  std::size_t size = 0;
};
struct SendPing {};
// Starts the close handshake with a status code.
struct Close {
  std::uint16_t code = 1000;
};
// Closes the TCP connection without a Close frame.
struct Drop {};
// Stops reading what the client sends, as a service that hangs would, while the script goes on:
// the client's writes fill the connection and then stall. The connection's end is no longer
// noticed, so such a stream is never recorded as ended.
struct StopReading {};
// A plausible dictation for local development: a word of display text and a partial
// transcript for every `frames_per_word` frames, then on "audio.end" a final transcript, a
// result and "session.completed" with the billed seconds.
struct Dictate {
  std::size_t frames_per_word = 25;
};
}  // namespace step

using ScriptStep = std::variant<step::WaitText, step::WaitBinary, step::WaitEnd, step::Delay,
                                step::SendText, step::SendBinary, step::SendPing, step::Close,
                                step::Drop, step::Dictate, step::StopReading>;

struct StreamScript {
  std::uint16_t upgrade_status = 101;  // any other status refuses the upgrade with it
  std::chrono::milliseconds upgrade_delay{0};
  bool never_answer_upgrade = false;  // read the request, then stall until the client leaves
  std::optional<std::string> required_key;  // another bearer key is refused with 401
  std::vector<ScriptStep> steps;
};

using Clock = std::chrono::steady_clock;

// What the client sent on a streaming connection, in order.
struct ClientMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string text;             // Text: the message
  std::size_t size = 0;         // Binary: its length
  std::uint8_t first_byte = 0;  // Binary: its first byte, to tell frames apart
  std::string data;             // Binary: its bytes
  std::uint16_t close_code = 0;  // Close: 0 when the payload was empty
  std::string close_reason;
  std::string type;  // Text: its JSON "type" when it has a string one, else empty
  Clock::time_point at;  // when it arrived
};

// A text message the stand-in sent, and when its write completed.
struct ServerMessage {
  std::string text;
  Clock::time_point at;
};

struct StreamRecord {
  std::string target;
  std::string host;
  std::string authorization;  // the request's field, kept for the tests to compare
  std::vector<std::string> header_names;  // in the order the request gave them
  std::uint16_t answered_status = 0;  // 0 while the upgrade has not been answered
  std::vector<ClientMessage> messages;
  std::vector<ServerMessage> sent;
  std::size_t binary_count = 0;
  std::map<std::string, std::size_t, std::less<>> text_type_counts;
  bool ended = false;  // the connection is over

  [[nodiscard]] std::size_t count_of(std::string_view type) const;
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A host that stalls: the head (announcing the whole body) and this many bytes of the body
  // are sent, then nothing more until the client leaves.
  std::optional<std::size_t> stall_after = std::nullopt;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct DevServiceOptions {
  std::vector<std::string> names = {"localhost", "127.0.0.1"};
  std::optional<TestPki> pki;  // made for `names` when absent
  std::uint16_t port = 0;      // 0: any free port
};

// Message texts of the streaming protocol, as the service sends them.
namespace msg {
std::string started();
std::string partial(std::string_view text);
std::string final_transcript(std::string_view text);
std::string display(std::string_view channel, std::uint64_t revision, std::uint64_t base_revision,
                    std::uint64_t start, std::uint64_t end, std::string_view text);
// The "display.update" that turns the channel's text `before` (at revision - 1) into `after`:
// one replaced byte range, the shortest that lies on character boundaries (both texts UTF-8).
std::string display_change(std::string_view channel, std::uint64_t revision, std::string_view before,
                           std::string_view after);
std::string result(std::optional<std::string> coverage, std::optional<std::string> untranslated);
// "session.completed" or "session.error", each member only when given.
std::string terminal(std::string_view type, std::optional<std::string> code = std::nullopt,
                     std::optional<std::string> ending_reason = std::nullopt,
                     std::optional<double> billable_seconds = std::nullopt);
}  // namespace msg

class DevService {
 public:
  // Listens on 127.0.0.1 only; the server runs on a thread of its own until destruction.
  static std::expected<std::unique_ptr<DevService>, std::string> start(DevServiceOptions options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string api_base() const;  // https://127.0.0.1:<port>
  [[nodiscard]] const TestPki& pki() const { return pki_; }

  // Applies to every streaming connection accepted from now on.
  void set_stream_script(StreamScript script);
  // Routes a plain HTTPS request by method and path; handlers run on the server's thread.
  void route(std::string method, std::string path, HttpHandler handler);

  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::vector<StreamRecord> streams() const;
  // Waits until the index-th streaming connection is over; none when the time passes first.
  std::optional<StreamRecord> wait_for_stream_end(std::size_t index, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit DevService(std::unique_ptr<Impl> impl, std::uint16_t port, TestPki pki);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  TestPki pki_;
};

}  // namespace tervo::dev
