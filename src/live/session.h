#pragma once

// One streaming session with the speech service: connects over WebSocket and TLS, opens the
// session, streams the capture's frames, turns the service's messages into "live" events and
// ends with a LiveOutcome.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/capture_types.h"
#include "base/channel.h"
#include "live/display.h"

namespace tervo {

class AppContext;

struct LiveOutcome {
  bool completed = false;
  std::string reason;  // an error class, or the service's "code" / "ending_reason", or "unknown"
  friend bool operator==(const LiveOutcome&, const LiveOutcome&) = default;
};

// Where and how patiently a session talks to the service. Production always uses the
// defaults; tests shorten the waits and point the session at the local stand-in.
struct LiveSessionOptions {
  std::string api_base;  // https base address; its host (and port, if any) is the endpoint
  std::chrono::milliseconds connect_limit{10'000};   // from the task's start until "session.started"
  std::chrono::milliseconds result_wait{12'000};     // after "audio.end"
  std::chrono::milliseconds stream_limit{86'400'000};  // after "session.started"
  std::chrono::milliseconds heard_interval{500};     // least gap between two "heard" events
  std::chrono::milliseconds close_grace{5'000};      // bound on our Close, sent in the background
  // The longest one message may take to be written. A service that stops reading fills the
  // connection's buffers; a write that does not complete in this time loses the connection.
  std::chrono::milliseconds write_limit{5'000};
  // How long a pending write may still take once the session is cancelled: ample for a
  // connection that works, and no long wait on one that does not.
  std::chrono::milliseconds cancel_grace{500};
};

LiveSessionOptions default_live_session_options();

// The host and port of the streaming endpoint, taken from an https base address.
struct ServiceEndpoint {
  std::string host;         // without brackets for IPv6 literals
  std::uint16_t port = 443;
  std::string host_field;   // the "Host" value: the host, with ":port" when it is not 443
};
std::optional<ServiceEndpoint> parse_service_endpoint(std::string_view api_base);

inline constexpr std::string_view kStreamPath = "/v2/dictation/stream";

// The error class of a refused upgrade: 401 "unauthorized", 403 "forbidden", 429
// "rate_limited", 503 "unavailable", otherwise "http_<status>".
std::string handshake_error_class(std::uint16_t status);
std::string connection_error();

// The text of "session.start" for an output mode, members in key order.
std::string session_start_message(std::string_view output);

// Billed seconds as the end-of-session log line writes them: Some(12.0) or None.
std::string format_billed(std::optional<double> seconds);

// Runs the session to its end; every problem becomes the outcome's reason.
boost::asio::awaitable<LiveOutcome> run_live_session(
    AppContext& app, std::string key, std::string output, Receiver<LiveInput> input,
    std::uint64_t session_id, std::optional<LiveSessionOptions> options = std::nullopt);

// The task that start_capture spawns: runs the session, logs its end and emits "ended".
boost::asio::awaitable<void> live_session_task(
    AppContext& app, std::string key, std::string output, Receiver<LiveInput> input,
    std::uint64_t session_id, std::optional<LiveSessionOptions> options = std::nullopt);

// Emits "live" with the payload to the widget window; a failure to emit is ignored.
void emit_live_event(AppContext& app, std::uint64_t session_id, const LiveEvent& event);

}  // namespace tervo
