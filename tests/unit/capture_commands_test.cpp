#include "capture/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "account/keychain.h"
#include "commands/table.h"
#include "config/config.h"
#include "dev_service.h"
#include "eventually.h"
#include "log_capture.h"
#include "settings/settings.h"
#include "sound/cues.h"
#include "startup/startup.h"
#include "test_app.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tervo {
namespace {

// The capture commands with the fake microphone and keychain, against the stand-in service
// over TLS: what the sessions received shows which of Finish and Cancel each one got.
class CaptureCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = dev::DevService::start();
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    ca_file_ = fs::temp_directory_path() / ("tervo-capture-ca-" + std::to_string(::getpid()) + ".pem");
    ASSERT_TRUE(dev::write_text_file(ca_file_, service_->pki().ca_cert_pem));
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    override_api_base(service_->api_base());
    // The stand-in says the session has started and then waits for its end.
    dev::StreamScript script;
    script.steps = {dev::step::WaitText{"session.start"}, dev::step::SendText{dev::msg::started()},
                    dev::step::WaitText{"audio.end"},
                    dev::step::SendText{dev::msg::terminal("session.completed", std::nullopt, std::nullopt, 1.0)},
                    dev::step::WaitEnd{}};
    service_->set_stream_script(script);

    app_.context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
    app_.workspace.put_in_front(0x1200, 1234);
  }
  void TearDown() override {
    release_cue_sounds();
    fs::remove(ca_file_);
  }

  CommandResult call(const char* name, const char* args = "{}") { return testing::call_command(app_, name, args); }
  CommandResult start() { return call("start_capture", R"({"output":"native"})"); }

  void store_key(std::string_view account, std::string_view key) {
    app_.keychain.items[{std::string(build_identifier()), std::string(account)}] = std::string(key);
  }
  AppState& state() { return app_.context.state(); }
  bool capture_running() { return state().capture.with([](auto& c) { return c.has_value(); }); }

  // What the stand-in's index-th session received, once it has ended.
  dev::StreamRecord session(std::size_t index) {
    auto record = service_->wait_for_stream_end(index, 15s);
    EXPECT_TRUE(record) << "session " << index << " did not end; the log:\n"
                        << ::testing::PrintToString(log_.lines()) << describe_streams();
    return record.value_or(dev::StreamRecord{});
  }

  std::string describe_streams() {
    std::string text;
    for (const auto& r : service_->streams()) {
      text += "\nstream: status " + std::to_string(r.answered_status) + " ended " + std::to_string(r.ended) + ":";
      for (const auto& m : r.messages) text += " [" + std::to_string(static_cast<int>(m.kind)) + " " + m.type + "]";
    }
    return text;
  }

  testing::LogCapture log_;
  std::unique_ptr<dev::DevService> service_;
  fs::path ca_file_;
  testing::TestApp app_;
};

TEST_F(CaptureCommandsTest, WithoutAKeyNothingStartsAndNoNumberIsUsed) {
  EXPECT_EQ(start(), CommandResult(std::unexpected("no_key")));
  EXPECT_EQ(state().target.snapshot(), (FocusedWindow{0x1200, 1234}));
  EXPECT_TRUE(app_.sound.log.empty());
  EXPECT_TRUE(app_.shell.shortcuts.calls.empty());
  EXPECT_FALSE(capture_running());
  EXPECT_EQ(service_->connections_accepted(), 0u);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"live: no API key in the Keychain"});

  store_key("dictation-key", "signed-in-key");
  EXPECT_EQ(start(), CommandResult("1"));
  EXPECT_EQ(call("cancel_capture"), CommandResult("null"));
}

TEST_F(CaptureCommandsTest, TheKeyringIsReadOffTheMainThreadAndAStopMeanwhileEndsTheStart) {
  store_key("dictation-key", "k");
  std::promise<void> keyring;
  app_.keychain.hold = keyring.get_future().share();

  // The start hands the keyring read to the blocking pool and returns; the main thread stays
  // free for the stop, which ends the start before it began.
  // (The test's thread is the main thread here: answered() right after dispatch_call says
  // whether the call was answered before its dispatch returned.)
  auto start_answer = testing::dispatch_call(app_.context, "start_capture", R"({"output":"native"})");
  ASSERT_TRUE(start_answer.dispatched);
  EXPECT_FALSE(start_answer.answered());
  const auto stop_answer = testing::dispatch_call(app_.context, "stop_capture");
  ASSERT_TRUE(stop_answer.dispatched);
  EXPECT_TRUE(stop_answer.answered());
  EXPECT_EQ(stop_answer.answer(), CommandResult("null"));
  keyring.set_value();
  ASSERT_TRUE(app_.shell.run_main_tasks_until([&] { return start_answer.answered(); }));
  EXPECT_EQ(start_answer.answer(), CommandResult(std::unexpected("cancelled")));
  EXPECT_FALSE(capture_running());
  EXPECT_TRUE(app_.sound.log.empty());
  EXPECT_EQ(service_->connections_accepted(), 0u);

  // The key it read is cached: the next start begins at once, with the first session number.
  app_.keychain.hold = {};
  const auto reads = app_.keychain.reads;
  start_answer = testing::dispatch_call(app_.context, "start_capture", R"({"output":"native"})");
  EXPECT_TRUE(start_answer.answered());
  EXPECT_EQ(start_answer.answer(), CommandResult("1"));
  EXPECT_EQ(app_.keychain.reads, reads);
  EXPECT_EQ(call("cancel_capture"), CommandResult("null"));
}

TEST_F(CaptureCommandsTest, AKeyringThatCannotBeAskedIsNotTakenForAMissingKey) {
  struct Case {
    std::optional<KeychainError> failure;
    CommandResult answer;
    std::string log;
    int reads;  // an unreachable keyring is not asked for the developer's key as well
  };
  const Case cases[] = {
      {KeychainError::NoAccess, std::unexpected("keychain"), "keychain: unavailable: no access", 1},
      {KeychainError::TimedOut, std::unexpected("keychain"), "keychain: unavailable: no answer in time", 1},
      {std::nullopt, std::unexpected("no_key"), "live: no API key in the Keychain", 2},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    app_.keychain.failure = c.failure;
    app_.keychain.reads = 0;
    EXPECT_EQ(start(), c.answer);
    EXPECT_EQ(app_.keychain.reads, c.reads);
    lines.push_back(c.log);
  }
  EXPECT_EQ(log_.lines(), lines);
  EXPECT_TRUE(app_.sound.log.empty());
  EXPECT_EQ(service_->connections_accepted(), 0u);
}

// A start that a stop ended while the keyring was read leaves a line, after the keyring's
// own answer when it failed: a keyring that never answers made a dictation without a trace.
TEST_F(CaptureCommandsTest, AStartEndedWhileTheKeyringWasReadSaysSoInTheLog) {
  store_key("dictation-key", "k");
  struct Case {
    std::optional<KeychainError> failure;
    std::vector<std::string> lines;
  };
  // The failure first: the key read in the second case is cached, and a third start would
  // not read the keyring at all.
  const Case cases[] = {
      {KeychainError::TimedOut,
       {"keychain: unavailable: no answer in time", "capture not started: ended while the keyring was read"}},
      {std::nullopt, {"capture not started: ended while the keyring was read"}},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    app_.keychain.failure = c.failure;
    std::promise<void> keyring;
    app_.keychain.hold = keyring.get_future().share();
    const auto start_answer = testing::dispatch_call(app_.context, "start_capture", R"({"output":"native"})");
    EXPECT_EQ(call("stop_capture"), CommandResult("null"));
    keyring.set_value();
    ASSERT_TRUE(app_.shell.run_main_tasks_until([&] { return start_answer.answered(); }));
    EXPECT_EQ(start_answer.answer(), CommandResult(std::unexpected("cancelled")));
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
  }
  EXPECT_EQ(log_.lines(), lines);
  EXPECT_FALSE(capture_running());
}

// A dictation is the user's own action: it asks a locked keyring for its password even after
// a page's refresh was told no, and a dismissal ends it with "keychain".
TEST_F(CaptureCommandsTest, ADictationAsksALockedKeyringEvenAfterADismissal) {
  store_key("dictation-key", "k");
  app_.keychain.locked = true;
  EXPECT_EQ(read_api_key(app_.context), std::nullopt);
  ASSERT_EQ(app_.keychain.prompts, 1);

  EXPECT_EQ(start(), CommandResult(std::unexpected("keychain")));
  EXPECT_EQ(app_.keychain.prompts, 2);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"keychain: unavailable: locked"});
  EXPECT_EQ(app_.keychain.reads, 2) << "a locked keyring is not asked for the developer's key as well";

  app_.keychain.unlock_on_prompt = true;
  EXPECT_EQ(start(), CommandResult("1"));
  EXPECT_EQ(app_.keychain.prompts, 3);
  EXPECT_EQ(call("cancel_capture"), CommandResult("null"));
}

TEST_F(CaptureCommandsTest, StartsStreamsAndFinishesAfterTheLastFrame) {
  store_key("dev-api-key", "developer-key");
  // A window that names no process (Tk's) is the target all the same.
  app_.workspace.put_in_front(0x710, std::nullopt);
  ASSERT_EQ(start(), CommandResult("1"));
  EXPECT_EQ(state().target.snapshot(), (FocusedWindow{0x710, std::nullopt}));
  EXPECT_TRUE(capture_running());
  EXPECT_EQ(state().api_key.snapshot(), "developer-key");
  // The start cue, then the stop keys.
  const std::string start_cue = std::to_string(START_CUE_WAV.size());
  EXPECT_EQ(app_.sound.log, (std::vector<std::string>{"stop " + start_cue, "play " + start_cue}));
  EXPECT_EQ(app_.shell.shortcuts.calls,
            (std::vector<std::string>{"register Escape", "register Enter", "register NumpadEnter"}));

  // 40 ms of a 48 kHz tone makes one frame.
  std::vector<float> tone(1920 * 3, 0.25f);
  ASSERT_TRUE(app_.audio_input.deliver(std::span<const float>(tone)));

  EXPECT_EQ(call("stop_capture"), CommandResult("null"));
  EXPECT_FALSE(capture_running());
  EXPECT_EQ(app_.sound.log.back(), "play " + std::to_string(STOP_CUE_WAV.size()));
  EXPECT_EQ(app_.shell.shortcuts.calls.back(), "unregister NumpadEnter");

  const auto record = session(0);
  EXPECT_EQ(record.authorization, "Bearer developer-key");
  ASSERT_FALSE(record.messages.empty());
  EXPECT_EQ(record.binary_count, 3u);
  // Finish arrives after every frame: "audio.end" follows the last binary message.
  std::size_t last_binary = 0, audio_end = 0;
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    if (record.messages[i].kind == dev::ClientMessage::Kind::Binary) last_binary = i;
    if (record.messages[i].type == "audio.end") audio_end = i;
  }
  EXPECT_GT(audio_end, last_binary);
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "capture started; target pid None (window 0x710); typing allowed true"),
            lines.end());

  // A second stop does nothing more.
  const auto cues = app_.sound.log.size();
  EXPECT_EQ(call("stop_capture"), CommandResult("null"));
  EXPECT_EQ(app_.sound.log.size(), cues);
}

TEST_F(CaptureCommandsTest, ASecondStartJoinsAndCancelsTheFirstWithoutAStopCue) {
  store_key("dictation-key", "k");
  // Each session is let start before the next step, so the stand-in's connections are in the
  // order of the sessions.
  auto started_sessions = [&] {
    const auto lines = log_.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("live: started in"); });
  };
  auto wait_started = [&](long count) {
    testing::eventually([&] { return started_sessions() >= count; }, 10s);
    ASSERT_EQ(started_sessions(), count);
  };

  ASSERT_EQ(start(), CommandResult("1"));
  wait_started(1);
  ASSERT_EQ(start(), CommandResult("2"));
  EXPECT_EQ(app_.sound.log.size(), 4u);  // two start cues (stop-then-play each), no stop cue
  for (const auto& entry : app_.sound.log) EXPECT_NE(entry, "play " + std::to_string(STOP_CUE_WAV.size()));
  const auto first = session(0);
  EXPECT_EQ(first.count_of("session.cancel"), 1u);
  EXPECT_EQ(first.count_of("audio.end"), 0u);

  wait_started(2);
  const auto key_reads = app_.keychain.reads;
  EXPECT_EQ(call("cancel_capture"), CommandResult("null"));
  EXPECT_EQ(app_.keychain.reads, key_reads);  // the key was cached
  const auto second = session(1);
  EXPECT_EQ(second.count_of("session.cancel"), 1u);
  EXPECT_EQ(second.count_of("audio.end"), 0u);
}

TEST_F(CaptureCommandsTest, AMicrophoneFailureIsAnsweredAndOpensNoConnection) {
  store_key("dictation-key", "k");
  app_.audio_input.has_device = false;
  EXPECT_EQ(start(), CommandResult(std::unexpected("no_microphone")));
  EXPECT_FALSE(capture_running());
  EXPECT_FALSE(state().live_tx.with([](auto& s) { return s.has_value(); }));
  EXPECT_TRUE(app_.sound.log.empty());
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "capture failed: no_microphone"), lines.end());
  // No session was started, so none is left to end: nothing reached the service.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service_->connections_accepted(), 0u);
  const auto later = log_.lines();
  EXPECT_EQ(std::count_if(later.begin(), later.end(), [](const std::string& l) { return l.starts_with("live:"); }), 0)
      << ::testing::PrintToString(later);

  // The number was used: the next start gets 2.
  app_.audio_input.has_device = true;
  EXPECT_EQ(start(), CommandResult("2"));
  EXPECT_EQ(call("cancel_capture"), CommandResult("null"));
}

TEST_F(CaptureCommandsTest, AMicrophoneThatGoesAwayEndsTheSessionAsAFailureOfTheCapture) {
  store_key("dictation-key", "k");
  ASSERT_EQ(start(), CommandResult("1"));
  const auto started = [&] {
    const auto lines = log_.lines();
    return std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("live: started in"); });
  };
  ASSERT_TRUE(testing::eventually(started, 10s));
  app_.audio_input.device_lost = true;
  // The session is abandoned with the microphone's reason: never a completed dictation.
  const auto record = session(0);
  EXPECT_EQ(record.count_of("session.cancel"), 1u);
  EXPECT_EQ(record.count_of("audio.end"), 0u);
  ASSERT_TRUE(testing::eventually([&] { return !app_.shell.emitted("live").empty(); }, 10s));
  const auto events = app_.shell.emitted("live");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"id":1,"type":"ended","completed":false,"reason":"microphone_lost"})");
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "microphone: lost"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "live: ended, completed false, reason microphone_lost"), lines.end());

  // The widget then stops the capture as for any end of the session.
  EXPECT_EQ(call("stop_capture"), CommandResult("null"));
  EXPECT_FALSE(capture_running());
}

TEST_F(CaptureCommandsTest, CancelAfterTheSessionEndedStillStopsTheMicrophoneAndCues) {
  store_key("dictation-key", "k");
  dev::StreamScript refuse;
  refuse.upgrade_status = 401;
  service_->set_stream_script(refuse);
  ASSERT_EQ(start(), CommandResult("1"));
  testing::eventually([&] { return !app_.shell.emitted("live").empty(); }, 10s);
  ASSERT_EQ(app_.shell.emitted("live").size(), 1u);  // "ended", with "unauthorized"
  EXPECT_EQ(call("cancel_capture"), CommandResult("null"));
  EXPECT_FALSE(capture_running());
  EXPECT_EQ(app_.sound.log.back(), "play " + std::to_string(STOP_CUE_WAV.size()));
}

// The native side ends a dictation itself when its page can no longer: the window manager
// closed the widget (as the page's close button does: a cancel), or the page's process ended
// (a failure of the capture). Either way the microphone stops with the stop cue, the stop keys
// go and the session is abandoned with the reason.
struct NativeEnd {
  const char* name;
  WindowEvent::Kind kind;
  const char* reason;    // of the session's end
  const char* log_line;  // of the window event
  friend void PrintTo(const NativeEnd& end, std::ostream* out) { *out << end.name; }
};

class NativeEndTest : public CaptureCommandsTest, public ::testing::WithParamInterface<NativeEnd> {};

TEST_P(NativeEndTest, StopsTheMicrophoneLetsTheStopKeysGoAndAbandonsTheSession) {
  store_key("dictation-key", "k");
  ASSERT_EQ(start(), CommandResult("1"));
  ASSERT_TRUE(testing::eventually([&] {
    const auto lines = log_.lines();
    return std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("live: started in"); });
  }, 10s));
  app_.shell.widget->visible = true;

  WindowEvent event;
  event.kind = GetParam().kind;
  event.reason = "crashed";
  handle_window_event(app_.context, *app_.shell.widget, event);
  EXPECT_FALSE(capture_running());
  EXPECT_FALSE(app_.shell.widget->visible);
  EXPECT_EQ(app_.sound.log.back(), "play " + std::to_string(STOP_CUE_WAV.size()));
  EXPECT_EQ(app_.shell.shortcuts.calls.back(), "unregister NumpadEnter");

  const auto record = session(0);
  EXPECT_EQ(record.count_of("session.cancel"), 1u);
  EXPECT_EQ(record.count_of("audio.end"), 0u);
  ASSERT_TRUE(testing::eventually([&] { return !app_.shell.emitted("live").empty(); }, 10s));
  const auto events = app_.shell.emitted();
  const auto ended = std::ranges::find_if(events, [](const auto& e) { return e.event == "live"; });
  EXPECT_EQ(ended->payload,
            std::string(R"({"id":1,"type":"ended","completed":false,"reason":")") + GetParam().reason + R"("})");
  if (GetParam().kind == WindowEvent::Kind::CloseRequested) {
    // The page hears of the close before the session's end, and so takes that end for none of
    // its dictation's.
    EXPECT_TRUE(event.prevent_close);
    const auto closed = std::ranges::find_if(events, [](const auto& e) { return e.event == "widget-closed"; });
    EXPECT_LT(closed, ended);
  }
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), GetParam().log_line), lines.end()) << ::testing::PrintToString(lines);
  const std::string ended_line = std::string("live: ended, completed false, reason ") + GetParam().reason;
  EXPECT_NE(std::find(lines.begin(), lines.end(), ended_line), lines.end());
  // Nothing more happens at the page's own cancel.
  const auto cues = app_.sound.log.size();
  EXPECT_EQ(call("cancel_capture"), CommandResult("null"));
  EXPECT_EQ(app_.sound.log.size(), cues);
}

INSTANTIATE_TEST_SUITE_P(
    WindowEvents, NativeEndTest,
    ::testing::Values(NativeEnd{"CloseRequest", WindowEvent::Kind::CloseRequested, "cancelled",
                                "widget closed: capture cancelled"},
                      NativeEnd{"PageProcessEnded", WindowEvent::Kind::PageProcessEnded, "page_gone",
                                "widget: page process ended (crashed); reloading"}),
    [](const ::testing::TestParamInfo<NativeEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tervo
