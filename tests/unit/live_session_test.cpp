#include "live/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/diag_log.h"
#include "dev_service.h"
#include "test_app.h"

namespace tervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using dev::ClientMessage;
using dev::StreamRecord;
using dev::StreamScript;
namespace step = dev::step;
namespace msg = dev::msg;
using Json = nlohmann::json;

// An upper bound on every wait for the session, its events or a stream's end. Passing tests finish
// long before it.
constexpr auto kWait = 10s;  // only ever reached when something is broken
// The members are in key order, the order `session_start_message` is expected to produce.
const std::string kSessionStartNative =
    R"({"channels":1,"format":"pcm_s16le","output":"native","sample_rate":16000,"type":"session.start"})";
const std::string kAudioEnd = R"({"type":"audio.end"})";
const std::string kSessionCancel = R"({"type":"session.cancel"})";

// 1280 bytes are 640 samples of 16-bit mono audio, 40 ms at 16000 Hz. Every byte equals `tag`, so
// `sent` can tell frames apart by their first byte.
LiveInput frame(std::uint8_t tag) { return LiveAudio{std::vector<std::uint8_t>(1280, tag)}; }

// The stand-in service, its CA trusted through SSL_CERT_FILE and the diagnostic log in a
// temporary directory. Made before the application's runtime starts any thread, so setting
// the environment races with nothing.
struct TrustedService {
  TrustedService() {
    // The pid plus the test's name gives each test its own directory. Removing it first clears
    // anything left from an earlier run.
    dir = fs::temp_directory_path() /
          ("tervo-live-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto started = dev::DevService::start();
    if (!started) throw std::runtime_error(started.error());
    service = std::move(*started);
    // A second trusted CA whose server certificate names another host only.
    auto other = dev::make_test_pki({"other.example"}, std::chrono::hours(1), "Tervo test CA for another host");
    if (!other) throw std::runtime_error(other.error());
    other_host_pki = std::move(*other);
    ca_file = dir / "ca.pem";
    // Both CA certificates go into one PEM file, so both CAs are trusted together.
    if (!dev::write_text_file(ca_file, service->pki().ca_cert_pem + other_host_pki.ca_cert_pem)) {
      throw std::runtime_error("ca file");
    }
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    set_log_path(dir / "diag.log");
  }
  // Removes the CA file and the diagnostic log together with the directory.
  ~TrustedService() { fs::remove_all(dir); }

  fs::path dir;
  fs::path ca_file;
  std::unique_ptr<dev::DevService> service;
  dev::TestPki other_host_pki;
};

class LiveSessionTest : public ::testing::Test {
 protected:
  struct Running {
    Sender<LiveInput> input;
    std::shared_future<void> done;
  };

  // Short limits, so failures end within seconds; tests change single fields from here.
  LiveSessionOptions options() const {
    LiveSessionOptions o;
    o.api_base = service().api_base();
    o.connect_limit = 3s;
    o.result_wait = 3s;
    o.stream_limit = 3s;
    o.heard_interval = 200ms;
    o.close_grace = 1s;
    return o;
  }

  dev::DevService& service() const { return *trusted_.service; }

  // Drops events from earlier sessions, opens a channel, and spawns the task on the runtime's io
  // context. Whatever the task ends with, its completion handler fulfils the promise, so `done`
  // becomes ready even when the task throws.
  Running start(std::optional<LiveSessionOptions> o = std::nullopt, std::string key = "test-key",
                std::string output = "native") {
    forget_events();  // of earlier sessions in the same test
    auto [tx, rx] = make_channel<LiveInput>();
    auto finished = std::make_shared<std::promise<void>>();
    Running running{std::move(tx), finished->get_future().share()};
    auto task = live_session_task(app_.context, std::move(key), std::move(output), std::move(rx), kId,
                                  o ? std::move(*o) : options());
    // The exception is discarded; the outcome is read only from the "ended" event.
    asio::co_spawn(app_.runtime.io(), std::move(task), [finished](std::exception_ptr) { finished->set_value(); });
    return running;
  }

  // Waits for the task's end and answers its outcome, read from the "ended" event, which must
  // be the session's last event and its only one of that type.
  LiveOutcome outcome_of(Running& running) {
    // Returns an empty outcome after a failure, so the caller's comparison also fails, rather than
    // blocking.
    if (running.done.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      return {};
    }
    const auto events = live_events();
    if (events.empty()) {
      ADD_FAILURE() << "no live event";
      return {};
    }
    const Json ended = Json::parse(events.back());
    EXPECT_EQ(ended["type"], "ended");
    EXPECT_EQ(ended["id"], kId);
    std::size_t endings = 0;
    // Each comparison adds 1 when true, so `endings` counts the "ended" events among all the
    // session's events.
    for (const auto& e : events) endings += Json::parse(e)["type"] == "ended";
    EXPECT_EQ(endings, 1u);
    return {ended["completed"].get<bool>(), ended["reason"].get<std::string>()};
  }

  LiveOutcome run_to_end(std::optional<LiveSessionOptions> o = std::nullopt, std::string key = "test-key") {
    auto running = start(std::move(o), std::move(key));
    return outcome_of(running);
  }

  void forget_events() {
    std::lock_guard lock(app_.shell.mutex);
    app_.shell.events.clear();
  }

  std::vector<std::string> live_events() {
    std::vector<std::string> payloads;
    // Every live event must go to the widget window; payloads meant for another target fail here.
    for (const auto& e : app_.shell.emitted("live")) {
      EXPECT_EQ(e.label, "widget");
      payloads.push_back(e.payload);
    }
    return payloads;
  }

  // Every "live" payload except the final "ended".
  std::vector<std::string> events_before_end() {
    auto events = live_events();
    // Only the last event is dropped, which `outcome_of` already checked to be the "ended" one.
    if (!events.empty()) events.pop_back();
    return events;
  }

  // Polls every 2 ms until `count` live events exist. It stops at `kWait`, and the assertion then
  // reports the shortfall.
  void wait_for_event_count(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (live_events().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(live_events().size(), count);
  }

  StreamRecord stream_end(std::size_t index = 0) {
    // `index` counts streams in the order the service received them, so the second run in a test
    // reads index 1.
    auto record = service().wait_for_stream_end(index, kWait);
    if (!record) {
      ADD_FAILURE() << "stream " << index << " did not end";
      return {};
    }
    return *record;
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(trusted_.dir / "diag.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // Drop the time stamp: "<seconds>.<millis> ".
      lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
  }

  // Log lines with every number written as N, so timings compare exactly.
  std::vector<std::string> log_shapes() const {
    std::vector<std::string> shapes;
    // Only a number followed by a space and "ms" or "s" is masked: "connected in 12 ms" becomes
    // "connected in N ms". Counts such as "3 held frames" and values such as "Some(12.0) s" stay
    // exact.
    for (const auto& line : log_lines()) shapes.push_back(std::regex_replace(line, std::regex("[0-9]+ (ms|s)"), "N $1"));
    return shapes;
  }

  // Applies to the next stream the service accepts.
  void script(StreamScript s) { service().set_stream_script(std::move(s)); }

  // Shows up as "id":7 in every expected payload.
  static constexpr std::uint64_t kId = 7;
  // Declared before `app_`, so it is built first and destroyed last. The environment is therefore
  // set before the application's runtime starts any thread.
  TrustedService trusted_;
  testing::TestApp app_;
};

// Describes what the client sent, one entry per message, for readable comparisons.
std::vector<std::string> sent(const StreamRecord& record) {
  std::vector<std::string> out;
  for (const auto& m : record.messages) {
    switch (m.kind) {
      case ClientMessage::Kind::Text:
        out.push_back(m.text);
        break;
      case ClientMessage::Kind::Binary:
        out.push_back("binary " + std::to_string(m.size) + " #" + std::to_string(m.first_byte));
        break;
      case ClientMessage::Kind::Close:
        out.push_back("close " + std::to_string(m.close_code) + " '" + m.close_reason + "'");
        break;
    }
  }
  return out;
}

// How `sent` writes the client's Close as this service records it.
const std::string kEmptyClose = "close 0 ''";

// Every started session begins this way: wait for the client's session.start, then answer
// session.started.
StreamScript started_then(std::vector<dev::ScriptStep> rest) {
  StreamScript s;
  s.steps = {step::WaitText{"session.start"}, step::SendText{msg::started()}};
  s.steps.insert(s.steps.end(), rest.begin(), rest.end());
  return s;
}

TEST(LiveSessionPieces, HandshakeErrorClasses) {
  // 401, 403, 429 and 503 have names of their own; any other status becomes http_ followed by the
  // code, even 200.
  EXPECT_EQ(handshake_error_class(401), "unauthorized");
  EXPECT_EQ(handshake_error_class(403), "forbidden");
  EXPECT_EQ(handshake_error_class(429), "rate_limited");
  EXPECT_EQ(handshake_error_class(503), "unavailable");
  EXPECT_EQ(handshake_error_class(500), "http_500");
  EXPECT_EQ(handshake_error_class(200), "http_200");
  EXPECT_EQ(connection_error(), "connection");
}

TEST(LiveSessionPieces, BilledSecondsAlwaysCarryAFraction) {
  // The result is always Some(...) with a fraction: 12.0 stays "12.0", 0.1 + 0.2 keeps every digit
  // needed to round-trip, and 1e21 switches to exponent form with ".0" kept.
  EXPECT_EQ(format_billed(12.0), "Some(12.0)");
  EXPECT_EQ(format_billed(0.5), "Some(0.5)");
  EXPECT_EQ(format_billed(1.25), "Some(1.25)");
  EXPECT_EQ(format_billed(0.1 + 0.2), "Some(0.30000000000000004)");
  EXPECT_EQ(format_billed(1e21), "Some(1.0e+21)");
  EXPECT_EQ(format_billed(std::nullopt), "None");
}

TEST(LiveSessionPieces, EndpointIsTheHostAndPortOfTheBase) {
  struct Case {
    const char* base;
    std::optional<std::tuple<std::string, std::uint16_t, std::string>> expected;
  };
  // The scheme is matched without regard to case, and a path is ignored. Without a port, 443 is
  // used and the Host field omits it. A given port is kept in the Host field, and an IPv6 host
  // keeps its brackets there but loses them in `host`. An http scheme, an empty host, an empty,
  // zero or out-of-range port, user info, a space and an unclosed bracket are all refused.
  const Case cases[] = {
      {"https://api.tervo.io", {{"api.tervo.io", 443, "api.tervo.io"}}},
      {"https://api.tervo.io/", {{"api.tervo.io", 443, "api.tervo.io"}}},
      {"HTTPS://api.tervo.io:443/v1", {{"api.tervo.io", 443, "api.tervo.io"}}},
      {"https://127.0.0.1:8443", {{"127.0.0.1", 8443, "127.0.0.1:8443"}}},
      {"https://[::1]:8443", {{"::1", 8443, "[::1]:8443"}}},
      {"http://api.tervo.io", std::nullopt},
      {"https://", std::nullopt},
      {"https://api.tervo.io:", std::nullopt},
      {"https://api.tervo.io:0", std::nullopt},
      {"https://api.tervo.io:65536", std::nullopt},
      {"https://user@api.tervo.io", std::nullopt},
      {"https://api tervo.io", std::nullopt},
      {"https://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto endpoint = parse_service_endpoint(c.base);
    ASSERT_EQ(endpoint.has_value(), c.expected.has_value());
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->host, std::get<0>(*c.expected));
    EXPECT_EQ(endpoint->port, std::get<1>(*c.expected));
    EXPECT_EQ(endpoint->host_field, std::get<2>(*c.expected));
  }
}

TEST(LiveSessionPieces, SessionStartMembersAreInKeyOrder) {
  EXPECT_EQ(session_start_message("native"), kSessionStartNative);
  // The output value is escaped as a JSON string; the member order does not change.
  EXPECT_EQ(session_start_message("a\"b"),
            R"({"channels":1,"format":"pcm_s16le","output":"a\"b","sample_rate":16000,"type":"session.start"})");
}

TEST_F(LiveSessionTest, HeldFramesFollowSessionStartedOldestFirstThenThePendingAudioEnd) {
  auto s = started_then({step::WaitText{"audio.end"}, step::SendText{msg::terminal("session.completed")}});
  // Inserted after the wait for session.start, so session.started comes 200 ms later. The three
  // frames and the finish are queued by then and must be held.
  s.steps.insert(s.steps.begin() + 1, step::Delay{200ms});  // the frames and Finish are queued by then
  script(s);
  auto running = start();
  running.input.send(frame(1));
  running.input.send(frame(2));
  running.input.send(frame(3));
  running.input.send(LiveFinish{});
  // The terminal message carries no code or ending reason, so the reason is "unknown".
  EXPECT_EQ(outcome_of(running), (LiveOutcome{true, "unknown"}));

  const auto record = stream_end();
  EXPECT_EQ(sent(record), (std::vector<std::string>{kSessionStartNative, "binary 1280 #1", "binary 1280 #2",
                                                    "binary 1280 #3", kAudioEnd, kEmptyClose}));
  EXPECT_EQ(record.target, "/v2/dictation/stream");
  EXPECT_EQ(record.host, "127.0.0.1:" + std::to_string(service().port()));
  EXPECT_EQ(record.authorization, "Bearer test-key");
  // The upgrade request's headers in the order they are sent, with the bearer key last.
  EXPECT_EQ(record.header_names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                                           "Sec-WebSocket-Version", "Authorization"}));
  const auto shapes = log_shapes();
  EXPECT_EQ(shapes, (std::vector<std::string>{"live: connected in N ms", "live: started in N ms; sending 3 held frames",
                                              "live: session.completed, 0 finals, billed None s, session N s",
                                              "live: ended, completed true, reason unknown"}));
}

TEST_F(LiveSessionTest, FramesAfterStartedAreSentAsTheyComeAndTheCodeIsTheReason) {
  // The terminal message carries the code "credits_exhausted" beside the ending reason "ignored".
  // The outcome's reason is the code.
  script(started_then({step::SendText{msg::display("original", 1, 0, 0, 0, "Hi")}, step::WaitText{"audio.end"},
                       step::SendText{msg::terminal("session.completed", "credits_exhausted", "ignored", 12.0)}}));
  auto running = start();
  // Once the display event has arrived, session.started has been handled. The frames below are
  // then sent as they come, and the log reports 0 held frames.
  wait_for_event_count(1);  // the display event: "session.started" has been handled
  running.input.send(frame(4));
  running.input.send(frame(5));
  running.input.send(LiveFinish{});
  EXPECT_EQ(outcome_of(running), (LiveOutcome{true, "credits_exhausted"}));
  EXPECT_EQ(sent(stream_end()),
            (std::vector<std::string>{kSessionStartNative, "binary 1280 #4", "binary 1280 #5", kAudioEnd, kEmptyClose}));
  EXPECT_EQ(log_shapes(), (std::vector<std::string>{"live: connected in N ms", "live: started in N ms; sending 0 held frames",
                                                    "live: first original text N ms after start",
                                                    "live: session.completed, 0 finals, billed Some(12.0) s, session N s",
                                                    "live: ended, completed true, reason credits_exhausted"}));
}

// Credits that run out while the user still speaks: the service completes the session with its
// code, and the "ended" event carries that code beside completed true, so that the widget can
// tell a dictation cut off for credits from one that went well.
TEST_F(LiveSessionTest, CreditsRunningOutMidStreamCompleteWithTheirCodeInTheEndedEvent) {
  // The service ends the session after two frames, before any finish, so the client never sends
  // audio.end.
  script(started_then({step::WaitBinary{2},
                       step::SendText{msg::terminal("session.completed", "credits_exhausted", "credits", 0.08)}}));
  auto running = start();
  running.input.send(frame(1));
  running.input.send(frame(2));
  EXPECT_EQ(outcome_of(running), (LiveOutcome{true, "credits_exhausted"}));
  EXPECT_EQ(live_events().back(), R"({"id":7,"type":"ended","completed":true,"reason":"credits_exhausted"})");
  // The service ended it: no audio.end and no session.cancel, only the Close.
  EXPECT_EQ(sent(stream_end()),
            (std::vector<std::string>{kSessionStartNative, "binary 1280 #1", "binary 1280 #2", kEmptyClose}));
  EXPECT_EQ(log_shapes().back(), "live: ended, completed true, reason credits_exhausted");
}

TEST_F(LiveSessionTest, RefusedUpgradeEndsWithTheStatusClassAndSendsNothing) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {401, "unauthorized"}, {403, "forbidden"}, {429, "rate_limited"}, {503, "unavailable"}, {500, "http_500"}};
  std::size_t index = 0;
  for (const auto& [status, reason] : cases) {
    SCOPED_TRACE(status);
    StreamScript s;
    // The service answers the upgrade with this status, and the session maps it to the class that
    // names the reason.
    s.upgrade_status = status;
    script(s);
    EXPECT_EQ(run_to_end(), (LiveOutcome{false, reason}));
    const auto record = stream_end(index++);
    EXPECT_EQ(record.answered_status, status);
    // No WebSocket message goes out after a refused upgrade.
    EXPECT_TRUE(record.messages.empty());
  }
}

TEST_F(LiveSessionTest, KeyWithAControlByteEndsWithNoKeyBeforeConnecting) {
  // The `s` suffix keeps the embedded NUL of "abc\0def" in the string, where a plain literal would
  // stop at it.
  for (const std::string& key : {"abc\ndef"s, "abc\rdef"s, "abc\x01"s, "abc\x7F"s, "abc\0def"s}) {
    EXPECT_EQ(run_to_end(std::nullopt, key).reason, "no_key");
  }
  // A key with one of these bytes is refused before any connection, so none of the five runs
  // reaches the service.
  EXPECT_EQ(service().connections_accepted(), 0u);
  EXPECT_EQ(log_shapes(), std::vector<std::string>(5, "live: ended, completed false, reason no_key"));

  // A tab is allowed in a header value: that key is offered to the service.
  StreamScript refuse;
  refuse.upgrade_status = 401;
  script(refuse);
  // Reaching the service is shown by the 401 it was told to answer, and by the key arriving in the
  // header unchanged.
  EXPECT_EQ(run_to_end(std::nullopt, "abc\tdef").reason, "unauthorized");
  EXPECT_EQ(stream_end().authorization, "Bearer abc\tdef");
}

TEST_F(LiveSessionTest, UnformableRequestEndsWithConnectionWithoutConnecting) {
  // No request can be formed from an empty host, a non-https scheme or a port above 65535, so the
  // session ends before connecting.
  for (const char* base : {"https://", "wss://127.0.0.1", "https://127.0.0.1:99999"}) {
    auto o = options();
    o.api_base = base;
    EXPECT_EQ(run_to_end(o), (LiveOutcome{false, "connection"}));
  }
  EXPECT_EQ(service().connections_accepted(), 0u);
}

TEST_F(LiveSessionTest, ConnectFailuresEndWithConnection) {
  // Nothing listens on a port that was just released.
  std::uint16_t free_port = 0;
  {
    asio::io_context io;
    // Binding port 0 makes the system pick a free port. The acceptor closes at the end of the
    // block, leaving that port with no listener.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    free_port = acceptor.local_endpoint().port();
  }
  auto o = options();
  o.api_base = "https://127.0.0.1:" + std::to_string(free_port);
  EXPECT_EQ(run_to_end(o), (LiveOutcome{false, "connection"}));

  // A service that never answers the upgrade: the connect limit passes.
  StreamScript stall;
  stall.never_answer_upgrade = true;
  script(stall);
  o = options();
  o.connect_limit = 300ms;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(run_to_end(o), (LiveOutcome{false, "connection"}));
  // The session ends only once `connect_limit` has passed, not before.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_TRUE(stream_end(0).messages.empty());
  // One line per run: two runs, each ending with reason "connection".
  EXPECT_EQ(log_shapes(), std::vector<std::string>(2, "live: ended, completed false, reason connection"));
}

TEST_F(LiveSessionTest, CertificateFromAnUnknownCaIsRefused) {
  auto other = dev::make_test_pki({"localhost", "127.0.0.1"}, std::chrono::hours(1), "Someone else's CA");
  ASSERT_TRUE(other.has_value());
  dev::DevServiceOptions impostor_options;
  impostor_options.pki = *other;
  auto impostor = dev::DevService::start(impostor_options);
  ASSERT_TRUE(impostor.has_value());
  (*impostor)->set_stream_script(started_then({}));
  auto o = options();
  o.api_base = (*impostor)->api_base();
  EXPECT_EQ(run_to_end(o), (LiveOutcome{false, "connection"}));
  EXPECT_TRUE((*impostor)->streams().empty());  // no request went out over the refused TLS
  // The TCP connection was accepted, but no stream was recorded, so no request went out over the
  // refused TLS.
  EXPECT_EQ((*impostor)->connections_accepted(), 1u);
}

TEST_F(LiveSessionTest, CertificateForAnotherHostIsRefused) {
  // Signed by a trusted CA, but naming only "other.example".
  dev::DevServiceOptions other_options;
  other_options.pki = trusted_.other_host_pki;
  auto other = dev::DevService::start(other_options);
  ASSERT_TRUE(other.has_value());
  (*other)->set_stream_script(started_then({}));
  auto o = options();
  o.api_base = (*other)->api_base();
  EXPECT_EQ(run_to_end(o), (LiveOutcome{false, "connection"}));
  // A trusted chain alone is not enough: the certificate must also name the host.
  EXPECT_TRUE((*other)->streams().empty());
}

TEST_F(LiveSessionTest, HostNameInTheCertificateIsAccepted) {
  // "localhost" is a DNS name (sent as the server name, matched as one); 127.0.0.1 elsewhere
  // is matched as an address.
  script(started_then({step::SendText{msg::terminal("session.completed")}}));
  auto o = options();
  o.api_base = "https://localhost:" + std::to_string(service().port());
  EXPECT_EQ(run_to_end(o), (LiveOutcome{true, "unknown"}));
  // The Host header carries the name and port as written in the base.
  EXPECT_EQ(stream_end().host, "localhost:" + std::to_string(service().port()));
}

TEST_F(LiveSessionTest, ServiceClosingOrDroppingTheConnectionEndsWithConnection) {
  // A clean close with code 1000 and a dropped connection both end the session as "connection".
  const dev::ScriptStep endings[] = {step::Close{1000}, step::Drop{}};
  std::size_t index = 0;
  for (const auto& ending : endings) {
    script(started_then({step::WaitBinary{1}, ending}));
    auto running = start();
    running.input.send(frame(1));
    EXPECT_EQ(outcome_of(running), (LiveOutcome{false, "connection"}));
    const auto record = stream_end(index++);
    // Nothing after the frame but, for a service's Close, the WebSocket's own answer to it.
    ASSERT_GE(record.messages.size(), 2u);
    EXPECT_EQ(sent(record)[1], "binary 1280 #1");
    for (std::size_t i = 2; i < record.messages.size(); ++i) {
      EXPECT_EQ(record.messages[i].kind, ClientMessage::Kind::Close);
    }
  }
}

TEST_F(LiveSessionTest, NoSessionStartedWithinTheConnectLimitEndsWithTimeoutAndAClose) {
  // The upgrade itself takes most of the limit: the wait for "session.started" is what is left
  // of it, not a fresh limit counted from "session.start".
  StreamScript s;
  // The upgrade takes 800 ms of the 1400 ms limit, so 600 ms are left for session.started. The
  // session should end between 1400 ms and 2200 ms after the start.
  s.upgrade_delay = 800ms;
  s.steps = {step::WaitText{"session.start"}};
  script(s);
  auto o = options();
  o.connect_limit = 1400ms;
  const auto before = std::chrono::steady_clock::now();
  auto running = start(o);
  // The frames are held while waiting for session.started and are never sent, since it never
  // arrives.
  for (std::uint8_t i = 1; i <= 5; ++i) running.input.send(frame(i));
  EXPECT_EQ(outcome_of(running), (LiveOutcome{false, "timeout"}));
  const auto elapsed = std::chrono::steady_clock::now() - before;
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 2200ms);
  EXPECT_EQ(sent(stream_end()), (std::vector<std::string>{kSessionStartNative, kEmptyClose}));
}

TEST_F(LiveSessionTest, AServiceThatStopsReadingCannotHoldTheSessionBeyondItsLimits) {
  // The service goes on talking but reads nothing more: the frames fill the connection until a
  // write stalls. Whatever comes then (nothing, the user's stop, a cancel), the session ends
  // within the limit that applies and drops the connection.
  std::vector<dev::ScriptStep> rest{step::StopReading{}};
  // 200 steps of 100 ms keep the service talking for 20 s, longer than any case takes.
  for (int i = 0; i < 200; ++i) {
    rest.emplace_back(step::Delay{100ms});
    rest.emplace_back(step::SendText{msg::partial("still talking")});
  }
  struct Case {
    const char* name;
    std::optional<LiveInput> then;
    std::chrono::milliseconds write_limit;
    LiveOutcome outcome;
    std::chrono::milliseconds expected_wait;  // from `then` to the end
  };
  // With nothing more sent, the stalled write fails after `write_limit`. That may already happen
  // during the 2 s sleep, so the expected wait is 0. A stop waits `result_wait` (800 ms) for a
  // result that cannot come. A cancel and a lost microphone end after `cancel_grace` (200 ms),
  // each with its own reason.
  const Case cases[] = {
      {"nothing more", std::nullopt, 1500ms, {false, "connection"}, 0ms},
      {"a stop", LiveFinish{}, 30s, {false, "timeout"}, 800ms},
      {"a cancel", LiveCancel{}, 30s, {false, "cancelled"}, 200ms},
      {"a lost microphone", LiveFailure{"microphone_lost"}, 30s, {false, "microphone_lost"}, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(started_then(rest));
    auto o = options();
    o.write_limit = c.write_limit;
    o.result_wait = 800ms;
    o.cancel_grace = 200ms;
    o.stream_limit = 60s;
    auto running = start(o);
    // Far more than the sockets' buffers hold, queued at once.
    for (int i = 0; i < 40'000; ++i) running.input.send(frame(static_cast<std::uint8_t>(i)));
    std::this_thread::sleep_for(2s);  // long stalled by now
    const auto then = std::chrono::steady_clock::now();
    if (c.then) running.input.send(*c.then);
    EXPECT_EQ(outcome_of(running), c.outcome);
    const auto waited = std::chrono::steady_clock::now() - then;
    EXPECT_GE(waited, c.expected_wait);
    EXPECT_LT(waited, c.expected_wait + 3s);
  }
  // Only the "nothing more" case ends with reason "connection", so exactly one line says so.
  EXPECT_EQ(std::ranges::count(log_shapes(), "live: ended, completed false, reason connection"), 1);
}

TEST_F(LiveSessionTest, NoResultWithinTheWaitAfterAudioEndEndsWithTimeout) {
  script(started_then({step::WaitText{"audio.end"}}));
  auto o = options();
  o.result_wait = 300ms;
  auto running = start(o);
  // The finish is held until session.started and then becomes audio.end. `result_wait` (300 ms)
  // starts after that.
  running.input.send(LiveFinish{});  // pending until "session.started"
  EXPECT_EQ(outcome_of(running), (LiveOutcome{false, "timeout"}));
  EXPECT_EQ(sent(stream_end()), (std::vector<std::string>{kSessionStartNative, kAudioEnd, kEmptyClose}));
}

TEST_F(LiveSessionTest, ARepeatedSessionStartedChangesNothing) {
  // Once "audio.end" is out, a second "session.started" neither sends it again nor gives the
  // result the whole streaming limit.
  script(started_then({step::WaitText{"audio.end"}, step::SendText{msg::started()}}));
  auto o = options();
  o.result_wait = 300ms;
  o.stream_limit = 20s;
  const auto before = std::chrono::steady_clock::now();
  auto running = start(o);
  running.input.send(LiveFinish{});
  EXPECT_EQ(outcome_of(running), (LiveOutcome{false, "timeout"}));
  // Well under the 20 s streaming limit, so the 300 ms result wait still governs.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(sent(stream_end()), (std::vector<std::string>{kSessionStartNative, kAudioEnd, kEmptyClose}));
  EXPECT_EQ(std::ranges::count(log_shapes(), "live: started in N ms; sending 0 held frames"), 1);
}

TEST_F(LiveSessionTest, StreamingLimitEndsWithTimeout) {
  script(started_then({}));
  auto o = options();
  // No finish is sent, so only the streaming limit ends the session.
  o.stream_limit = 200ms;
  EXPECT_EQ(run_to_end(o), (LiveOutcome{false, "timeout"}));
  EXPECT_EQ(sent(stream_end()), (std::vector<std::string>{kSessionStartNative, kEmptyClose}));
}

// session.start still goes out once connected. The queued cancel is then read, so the held frame
// is dropped and only a Close follows.
TEST_F(LiveSessionTest, CancelWhileConnectingIsReadAfterSessionStartAndSendsOnlyAClose) {
  StreamScript s;
  s.upgrade_delay = 200ms;
  s.steps = {step::WaitText{"session.start"}};
  script(s);
  auto running = start();
  running.input.send(frame(1));
  running.input.send(LiveCancel{});
  EXPECT_EQ(outcome_of(running), (LiveOutcome{false, "cancelled"}));
  EXPECT_EQ(sent(stream_end()), (std::vector<std::string>{kSessionStartNative, kEmptyClose}));
}

TEST_F(LiveSessionTest, ClosedInputBeforeStartedCountsAsCancel) {
  StreamScript s;
  s.steps = {step::WaitText{"session.start"}};  // never started
  script(s);
  auto running = start();
  // Replacing the sender drops the only one, which closes the session's input channel.
  running.input = Sender<LiveInput>();
  EXPECT_EQ(outcome_of(running), (LiveOutcome{false, "cancelled"}));
  EXPECT_EQ(sent(stream_end()), (std::vector<std::string>{kSessionStartNative, kEmptyClose}));
}

TEST_F(LiveSessionTest, CancelAfterStartedSendsSessionCancelThenAClose) {
  script(started_then({step::SendText{msg::display("original", 1, 0, 0, 0, "Hi")}}));
  auto running = start();
  wait_for_event_count(1);
  running.input.send(frame(9));
  running.input.send(LiveCancel{});
  // Comes after the cancel in the channel, and the session stops reading its input at the cancel.
  running.input.send(frame(10));  // never read
  EXPECT_EQ(outcome_of(running), (LiveOutcome{false, "cancelled"}));
  EXPECT_EQ(sent(stream_end()),
            (std::vector<std::string>{kSessionStartNative, "binary 1280 #9", kSessionCancel, kEmptyClose}));
}

TEST_F(LiveSessionTest, CancelOrClosingTheInputAfterFinishHasNoEffect) {
  // Runs once with an explicit cancel and once with a closed input, both after the finish was
  // queued.
  for (const bool drop_input : {false, true}) {
    SCOPED_TRACE(drop_input ? "input closed" : "cancel");
    script(started_then({step::WaitText{"audio.end"}, step::Delay{100ms},
                         step::SendText{msg::terminal("session.completed", "done")}}));
    auto running = start();
    running.input.send(LiveFinish{});
    if (drop_input) {
      running.input = Sender<LiveInput>();
    } else {
      running.input.send(LiveCancel{});
    }
    // Both are ignored after the finish, so the service's completion with its code "done" decides
    // the outcome.
    EXPECT_EQ(outcome_of(running), (LiveOutcome{true, "done"}));
  }
  EXPECT_EQ(sent(stream_end(0)), (std::vector<std::string>{kSessionStartNative, kAudioEnd, kEmptyClose}));
  EXPECT_EQ(sent(stream_end(1)), (std::vector<std::string>{kSessionStartNative, kAudioEnd, kEmptyClose}));
}

TEST_F(LiveSessionTest, TerminalMessagesGiveTheirReasonAndOnlyCompletedCompletes) {
  struct Case {
    std::string message;
    LiveOutcome outcome;
    std::string log;
  };
  // Only session.completed gives completed true. The numeric code 5 is passed over for the ending
  // reason, and with neither, the reason is "unknown". A billable_seconds given as a string is
  // logged as None; an integer 7 is logged as 7.0.
  const Case cases[] = {
      {msg::terminal("session.completed"), {true, "unknown"}, "live: session.completed, 0 finals, billed None s, session N s"},
      {msg::terminal("session.completed", std::nullopt, "user_stopped", 3.5), {true, "user_stopped"},
       "live: session.completed, 0 finals, billed Some(3.5) s, session N s"},
      {R"({"type":"session.completed","code":5,"ending_reason":"silence","usage":{"billable_seconds":"12"}})",
       {true, "silence"}, "live: session.completed, 0 finals, billed None s, session N s"},
      {msg::terminal("session.error"), {false, "unknown"}, "live: session.error, 0 finals, billed None s, session N s"},
      {msg::terminal("session.error", "quota", "other", 12), {false, "quota"},
       "live: session.error, 0 finals, billed Some(12.0) s, session N s"},
      {R"({"type":"session.error","ending_reason":"overload","usage":{"billable_seconds":7}})", {false, "overload"},
       "live: session.error, 0 finals, billed Some(7.0) s, session N s"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    script(started_then({step::SendText{c.message}}));
    EXPECT_EQ(run_to_end(), c.outcome);
    EXPECT_EQ(sent(stream_end(index++)).back(), kEmptyClose);
    const auto shapes = log_shapes();
    ASSERT_GE(shapes.size(), 2u);
    // The line before the last, since the last one is always the "ended" line.
    EXPECT_EQ(shapes[shapes.size() - 2], c.log);
  }
}

TEST_F(LiveSessionTest, RefusedDisplayUpdateTurnsCompletionIntoOutOfOrder) {
  script(started_then({
      step::SendText{msg::display("original", 1, 0, 0, 0, "Hello")},
      step::SendText{msg::display("english", 2, 1, 0, 0, "Hi")},  // english is at 0: refused
      step::SendText{msg::display("english", 1, 0, 0, 0, "Hi")},  // refused: broken
      step::SendText{msg::display("original", 2, 1, 5, 5, " world")},
      step::SendText{msg::display("french", 1, 0, 0, 0, "Bonjour")},
      step::SendText{R"({"type":"display.update","revision":3,"base_revision":2,"start":0,"end":0,"text":"x"})"},
      step::SendText{msg::terminal("session.completed", "fine")},
  }));
  // The service completed the session, but a broken channel turns the outcome into not completed
  // with reason "out_of_order".
  EXPECT_EQ(run_to_end(), (LiveOutcome{false, "out_of_order"}));
  EXPECT_EQ(events_before_end(),
            (std::vector<std::string>{R"({"id":7,"type":"display","display":"original","text":"Hello"})",
                                      R"({"id":7,"type":"display","display":"original","text":"Hello world"})"}));
  EXPECT_EQ(log_shapes(), (std::vector<std::string>{
                              "live: connected in N ms", "live: started in N ms; sending 0 held frames",
                              "live: first original text N ms after start", "live: english display update out of order",
                              "live: english display update out of order",
                              "live: session.completed, 0 finals, billed None s, session N s",
                              "live: ended, completed false, reason out_of_order"}));
}

TEST_F(LiveSessionTest, GarbageFromTheServiceIsIgnored) {
  script(started_then({
      step::SendText{"{not json"},
      step::SendText{R"([{"type":"session.error"}])"},
      step::SendText{R"({"text":"no type"})"},
      step::SendText{R"({"type":7})"},
      step::SendText{R"({"type":"session.paused"})"},
      step::SendBinary{100},
      step::SendPing{},
      step::SendText{msg::display("english", 1, 0, 0, 0, "ok")},
      step::SendText{msg::terminal("session.completed")},
  }));
  EXPECT_EQ(run_to_end(), (LiveOutcome{true, "unknown"}));
  EXPECT_EQ(events_before_end(),
            (std::vector<std::string>{R"({"id":7,"type":"display","display":"english","text":"ok"})"}));
}

TEST_F(LiveSessionTest, TranscriptsGiveHeardAtMostOncePerIntervalAndFinalsAreCounted) {
  // The interval is 200 ms here.
  script(started_then({
      step::SendText{msg::partial("  \t")},
      step::SendText{msg::final_transcript("\xC2\xA0\xE3\x80\x80")},  // no-break and ideographic space
      step::SendText{R"({"type":"transcript.final","text":null})"},
      step::SendText{msg::partial("hel")},
      step::SendText{msg::final_transcript("hello")},
      step::Delay{500ms},
      step::SendText{msg::partial("hello wor")},
      step::SendText{msg::terminal("session.completed", std::nullopt, std::nullopt, 12.0)},
  }));
  EXPECT_EQ(run_to_end(), (LiveOutcome{true, "unknown"}));
  EXPECT_EQ(events_before_end(), std::vector<std::string>(2, R"({"id":7,"type":"heard"})"));
  const auto shapes = log_shapes();
  ASSERT_GE(shapes.size(), 2u);
  EXPECT_EQ(shapes[shapes.size() - 2], "live: session.completed, 3 finals, billed Some(12.0) s, session N s");
}

TEST_F(LiveSessionTest, ResultsAreLoggedAndPassedOnWithTheirDefaults) {
  // A missing or non-string coverage is passed on as "original", and a missing or non-string
  // untranslated text as null.
  script(started_then({
      step::SendText{msg::result("partial", "Hallo")},
      step::SendText{msg::result(std::nullopt, std::nullopt)},
      step::SendText{R"({"type":"dictation.result","coverage":1,"untranslated":["x"]})"},
      step::SendText{msg::terminal("session.completed")},
  }));
  EXPECT_EQ(run_to_end(), (LiveOutcome{true, "unknown"}));
  EXPECT_EQ(events_before_end(),
            (std::vector<std::string>{R"({"id":7,"type":"result","coverage":"partial","untranslated":"Hallo"})",
                                      R"({"id":7,"type":"result","coverage":"original","untranslated":null})",
                                      R"({"id":7,"type":"result","coverage":"original","untranslated":null})"}));
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "live: result partial"), 1);
  // Each result writes a log line with its coverage: one partial and two originals after the
  // defaults.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "live: result original"), 2);
}

TEST_F(LiveSessionTest, MessagesBeforeSessionStartedAreHandledAndTheLogNeverHoldsTheKey) {
  StreamScript s;
  // An update and an error that arrive before session.started are still handled. The error's code
  // "busy" becomes the reason.
  s.steps = {step::WaitText{"session.start"}, step::SendText{msg::display("original", 1, 0, 0, 0, "early")},
             step::SendText{msg::terminal("session.error", "busy")}};
  script(s);
  EXPECT_EQ(run_to_end(std::nullopt, "sk-very-secret"), (LiveOutcome{false, "busy"}));
  EXPECT_EQ(events_before_end(),
            (std::vector<std::string>{R"({"id":7,"type":"display","display":"original","text":"early"})"}));
  // The key reaches the service in the Authorization header, but no log line may contain it.
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("sk-very-secret"), std::string::npos) << line;
  EXPECT_EQ(stream_end().authorization, "Bearer sk-very-secret");
}

TEST_F(LiveSessionTest, StandInDictatesAWordPerSecondOfAudioForLocalDevelopment) {
  StreamScript s;
  s.steps = {step::WaitText{"session.start"}, step::SendText{msg::started()}, step::Dictate{}};
  script(s);
  auto running = start();
  for (int i = 0; i < 25; ++i) running.input.send(frame(1));
  wait_for_event_count(3);
  running.input.send(LiveFinish{});
  EXPECT_EQ(outcome_of(running), (LiveOutcome{true, "audio_end"}));
  EXPECT_EQ(events_before_end(),
            (std::vector<std::string>{R"({"id":7,"type":"display","display":"original","text":"this"})",
                                      R"({"id":7,"type":"display","display":"english","text":"this"})",
                                      R"({"id":7,"type":"heard"})",
                                      R"({"id":7,"type":"result","coverage":"original","untranslated":null})"}));
  const auto shapes = log_shapes();
  ASSERT_GE(shapes.size(), 2u);
  EXPECT_EQ(shapes[shapes.size() - 2], "live: session.completed, 1 finals, billed Some(1.0) s, session N s");
}

}  // namespace
}  // namespace tervo
