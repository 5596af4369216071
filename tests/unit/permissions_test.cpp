/*
 * Tests the setup and permission commands against a fake application. Each test sets the fakes'
 * typing trust, microphone status, keychain items or openable panes, then calls a command through
 * the dispatcher. It checks the JSON answer, the diagnostic log lines, the emitted events and the
 * window and policy requests. PermissionsTest gives each test its own temporary directory for the
 * log and the settings file, and manage_state must run before any command that needs the app
 * state. WatcherTest adds a second context whose typing permission counts its reads, so tests wait
 * for the background watcher's polls by count, not by time.
 */
#include "setup/permissions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "account/keychain.h"
#include "base/diag_log.h"
#include "commands/table.h"
#include "test_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tervo {
namespace {

using testing::EmittedEvent;

// The event each permission report emits, as the shell fake records it; the third field is the
// payload text.
const EmittedEvent kPermissionsEvent{"setup", "permissions", "null"};

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running at the same time apart, and remove_all clears
    // whatever an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("tervo-permissions-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Sends the diagnostic log into this test's directory, so log_lines sees only lines written
    // during this test.
    set_log_path(dir_ / "diag.log");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Until this runs, commands that need state answer state_error; the settings load from dir_, so
  // a save writes dir_/settings.json.
  void manage_state() { app_.context.manage_state(std::make_shared<AppState>(load_settings(dir_), ParsedShortcut{})); }

  // A null window means the call did not come from a window, which finish_setup refuses.
  CommandResult call(std::string name, std::string args = "{}", std::shared_ptr<Window> window = nullptr) {
    return testing::call_command(app_, std::move(name), std::move(args), std::move(window));
  }

  // The texts of the log lines, without their times.
  std::vector<std::string> log_lines() {
    std::ifstream in(dir_ / "diag.log");
    std::vector<std::string> lines;
    // Keeps the text after the first space; a line with no space gives npos + 1, which is 0, so
    // the whole line is kept.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  void store_key_and_email() {
    // Only the dictation key counts towards sign-in (see the completion test); setup_status
    // reports the email entry.
    app_.keychain.items[{std::string(KEYCHAIN_SERVICE), "dictation-key"}] = "sk-1";
    app_.keychain.items[{std::string(KEYCHAIN_SERVICE), "dictation-email"}] = "ana@example.com";
  }

  fs::path dir_;
  testing::TestApp app_;
};

// The cases map status 3 to Allowed, 0 and a missing status to Undecided, and 1, 2 and 7 to
// Denied; each state has a capitalised log name and a lower-case JSON name.
TEST_F(PermissionsTest, MicrophoneStatusMapsToThreeStates) {
  struct Case {
    std::optional<int> status;
    MicPermission permission;
    const char* log_name;
    const char* json_name;
  };
  const Case cases[] = {
      {3, MicPermission::Allowed, "Allowed", "allowed"},
      {0, MicPermission::Undecided, "Undecided", "undecided"},
      {std::nullopt, MicPermission::Undecided, "Undecided", "undecided"},  // no audio media type
      {1, MicPermission::Denied, "Denied", "denied"},
      {2, MicPermission::Denied, "Denied", "denied"},
      {7, MicPermission::Denied, "Denied", "denied"},
  };
  for (const auto& c : cases) {
    app_.microphone.status = c.status;
    const auto permission = mic_permission(app_.context);
    // The streamed status labels a failing case, with -1 standing for no status.
    EXPECT_EQ(permission, c.permission) << c.status.value_or(-1);
    EXPECT_EQ(mic_permission_name(permission), c.log_name);
    EXPECT_EQ(mic_permission_json_name(permission), c.json_name);
  }
}

// Both answers are compact JSON with a fixed key order, and email stays null until the keychain
// holds one.
TEST_F(PermissionsTest, TypingAllowedAndSetupStatusAnswerCompactJson) {
  EXPECT_EQ(call("typing_allowed"), CommandResult("true"));
  // A fresh Linux system: typing through XTest, the microphone always authorised, no account.
  EXPECT_EQ(call("setup_status"),
            CommandResult(R"({"typing":true,"microphone":"allowed","email":null,"tray_host":true})"));

  // Withdrawing trust and setting status 0 changes both commands' answers: typing false,
  // microphone undecided.
  app_.typing.trusted = false;
  app_.microphone.status = 0;
  EXPECT_EQ(call("typing_allowed"), CommandResult("false"));
  EXPECT_EQ(call("setup_status"),
            CommandResult(R"({"typing":false,"microphone":"undecided","email":null,"tray_host":true})"));

  // Once the email item is stored, it appears as a string; status 2 reads as denied.
  store_key_and_email();
  app_.microphone.status = 2;
  EXPECT_EQ(call("setup_status"),
            CommandResult(R"({"typing":false,"microphone":"denied","email":"ana@example.com","tray_host":true})"));

  // A desktop where nothing shows the tray icon.
  app_.shell.tray_host = false;
  EXPECT_EQ(call("setup_status"),
            CommandResult(R"({"typing":false,"microphone":"denied","email":"ana@example.com","tray_host":false})"));
}

TEST_F(PermissionsTest, RequestMicrophoneFollowsTheStatus) {
  // Authorised: nothing at all. Refused: the pane, since the system does not ask twice.
  for (std::optional<int> status : {3, 2, 1}) {
    app_.microphone.status = status;
    EXPECT_EQ(call("request_microphone"), CommandResult("null"));
  }
  // Two entries, one each for statuses 2 and 1; status 3 opens nothing, and none of the three
  // calls logs or queues a prompt.
  EXPECT_EQ(app_.launcher.panes, (std::vector<std::string>{"Privacy_Microphone", "Privacy_Microphone"}));
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(app_.microphone.pending.empty());

  // Undecided: the prompt, and a report once the user answers.
  app_.microphone.status = 0;
  EXPECT_EQ(call("request_microphone"), CommandResult("null"));
  // The prompt is logged at once, but the report waits for the answer, so nothing is emitted yet.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"setup: microphone prompt"});
  EXPECT_TRUE(app_.shell.emitted().empty());
  // Answering logs the outcome and emits one event; the status is still 0, so the next request
  // prompts again, and its refusal gives the second event.
  app_.microphone.answer(true);
  call("request_microphone");
  app_.microphone.answer(false);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"setup: microphone prompt", "setup: microphone allowed",
                                                   "setup: microphone prompt", "setup: microphone denied"}));
  EXPECT_EQ(app_.shell.emitted(), (std::vector<EmittedEvent>{kPermissionsEvent, kPermissionsEvent}));
}

// Without the audio media type there is nothing to prompt: the prompt and the denial are logged
// back to back, no prompt is queued and no pane opens.
TEST_F(PermissionsTest, RequestMicrophoneWithoutTheAudioMediaTypeReportsDenied) {
  app_.microphone.status = std::nullopt;
  app_.shell.emit_failure = "no setup window";  // ignored
  // The emit failure set on the shell does not turn the answer into an error.
  EXPECT_EQ(call("request_microphone"), CommandResult("null"));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"setup: microphone prompt", "setup: microphone denied"}));
  EXPECT_TRUE(app_.microphone.pending.empty());
  EXPECT_TRUE(app_.launcher.panes.empty());
}

// Only the exact names "microphone" and "accessibility" open a pane; other case, other names and
// the empty name are ignored but still answer null. Accessibility also prompts for typing once
// when not yet trusted.
TEST_F(PermissionsTest, OpenPrivacySettingsTakesTwoExactPaneNames) {
  struct Case {
    const char* args;
    bool trusted;
    std::vector<std::string> panes;
    int prompts;
  };
  const Case cases[] = {
      {R"({"pane":"microphone"})", false, {"Privacy_Microphone"}, 0},
      {R"({"pane":"accessibility"})", false, {"Privacy_Accessibility"}, 1},
      {R"({"pane":"accessibility"})", true, {"Privacy_Accessibility"}, 0},
      {R"({"pane":"Accessibility"})", false, {}, 0},
      {R"({"pane":"camera"})", false, {}, 0},
      {R"({"pane":""})", false, {}, 0},
  };
  for (const auto& c : cases) {
    app_.launcher.panes.clear();
    app_.typing.prompts = 0;
    app_.typing.trusted = c.trusted;
    EXPECT_EQ(call("open_privacy_settings", c.args), CommandResult("null")) << c.args;
    EXPECT_EQ(app_.launcher.panes, c.panes) << c.args;
    EXPECT_EQ(app_.typing.prompts.load(), c.prompts) << c.args;
  }
  // Zero after every case, including the one that prompted.
  EXPECT_EQ(app_.keyboard.created, 0);  // the prompt was refused, so no synthesiser was made
  // A non-string pane fails argument parsing, and the message names the key, the command and the
  // type found.
  EXPECT_EQ(call("open_privacy_settings", R"({"pane":1})"),
            CommandResult(std::unexpected(
                "invalid args `pane` for command `open_privacy_settings`: expected a string, found the integer 1")));
}

// The answer gives short names in alphabetical order: the first case lists microphone first but
// answers accessibility first.
TEST_F(PermissionsTest, PrivacyPanesNamesThePanesTheSystemCanOpen) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"Privacy_Microphone", "Privacy_Accessibility"}, R"(["accessibility","microphone"])"},
      {{"Privacy_Microphone"}, R"(["microphone"])"},  // Linux with a sound settings program
      {{}, "[]"},
  };
  for (const auto& [openable, answer] : cases) {
    app_.launcher.openable = openable;
    EXPECT_EQ(call("privacy_panes"), CommandResult(answer));
  }
  // The launcher records no opened pane after all three calls.
  EXPECT_TRUE(app_.launcher.panes.empty());  // asking opens nothing
}

// Going by the cases, only ids of 1 to 16 lower-case ASCII letters are logged. Sixteen letters
// pass; seventeen letters, empty, a capital, a digit, a hyphen and a non-ASCII letter are dropped.
// Every call still answers null.
TEST_F(PermissionsTest, LogSetupWritesOnlyShortLowerCaseIds) {
  for (const char* page : {"welcome", "abcdefghijklmnop", "", "Welcome", "try2", "color-x", "abcdefghijklmnopq",
                           "caf\xc3\xa9", "mic"}) {
    EXPECT_EQ(call("log_setup", nlohmann::json{{"page", page}}.dump()), CommandResult("null")) << page;
  }
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"setup: page welcome", "setup: page abcdefghijklmnop",
                                                   "setup: page mic"}));
  // A missing page key is an error, not a silent skip.
  EXPECT_EQ(call("log_setup"), CommandResult(std::unexpected("command log_setup missing required key page")));
}

// Called from the setup window, finish_setup saves setup_done to disk, hides the window, switches
// to the Accessory policy, logs one line and emits no event.
TEST_F(PermissionsTest, FinishSetupSavesHidesAndDropsTheDockIconWithoutAnEvent) {
  manage_state();
  app_.shell.setup->visible = true;
  EXPECT_EQ(call("finish_setup", "{}", app_.shell.setup), CommandResult("null"));

  EXPECT_TRUE(parse_settings(read_file(dir_ / "settings.json"))->setup_done);
  EXPECT_FALSE(app_.shell.setup->visible);
  EXPECT_EQ(app_.shell.policies, std::vector{ActivationPolicy::Accessory});
  EXPECT_TRUE(app_.shell.emitted().empty());
  EXPECT_EQ(log_lines(), std::vector<std::string>{"setup: finished"});
}

// A minimised settings window still counts as on screen, so the policy is left alone; the failing
// hide does not change the null answer.
TEST_F(PermissionsTest, FinishSetupKeepsTheDockIconWhileSettingsIsOnScreenAndIgnoresAFailedHide) {
  manage_state();
  app_.shell.settings->minimized = true;
  app_.shell.setup->failures["hide"] = "gone";
  EXPECT_EQ(call("finish_setup", "{}", app_.shell.setup), CommandResult("null"));
  // The flag is set in the managed settings store even though the hide failed.
  EXPECT_TRUE(current_settings(app_.context.state().settings_store).setup_done);
  EXPECT_TRUE(app_.shell.policies.empty());
}

// Before manage_state, both commands that need state fail with state_error. Afterwards a call with
// no window fails, and nothing is saved, logged or changed.
TEST_F(PermissionsTest, FinishSetupOutsideAWindowOrBeforeTheStateChangesNothing) {
  EXPECT_EQ(call("finish_setup", "{}", app_.shell.setup), CommandResult(std::unexpected(state_error("finish_setup"))));
  EXPECT_EQ(call("watch_permissions", R"({"on":true})"),
            CommandResult(std::unexpected(state_error("watch_permissions"))));
  manage_state();
  EXPECT_EQ(call("finish_setup"),
            CommandResult(std::unexpected("command finish_setup was not called from a window")));
  EXPECT_FALSE(current_settings(app_.context.state().settings_store).setup_done);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_TRUE(log_lines().empty());
}

// Completion needs all three: a dictation key, trusted typing and microphone status 3; dropping
// any one of them, or a microphone status of 0, 2 or none, prevents it.
TEST_F(PermissionsTest, SetupCompletesWithoutAskingOnlyWithKeyTypingAndMicrophone) {
  struct Case {
    bool key;
    bool typing;
    std::optional<int> microphone;
    bool completes;
  };
  const Case cases[] = {
      {true, true, 3, true},   {false, true, 3, false}, {true, false, 3, false},
      {true, true, 0, false},  {true, true, 2, false},  {true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    app_.keychain.items.clear();
    // The item's value is empty here, yet it still counts: only its presence matters.
    if (c.key) app_.keychain.items[{std::string(KEYCHAIN_SERVICE), "dictation-key"}] = "";
    app_.typing.trusted = c.typing;
    app_.microphone.status = c.microphone;
    EXPECT_EQ(setup_can_complete_without_asking(app_.context), c.completes)
        << c.key << c.typing << c.microphone.value_or(-1);
  }
  // A developer's key alone is not a sign-in.
  app_.keychain.items.clear();
  app_.keychain.items[{std::string(KEYCHAIN_SERVICE), "dev-api-key"}] = "sk-dev";
  EXPECT_FALSE(setup_can_complete_without_asking(app_.context));
}

// complete_setup_without_asking answers true only on the call that sets setup_done. Only that call
// writes the settings file and logs, and no call emits an event.
TEST_F(PermissionsTest, AutomaticCompletionMarksSetupDoneOnceAndSilently) {
  manage_state();
  app_.microphone.status = 0;
  store_key_and_email();
  EXPECT_FALSE(complete_setup_without_asking(app_.context));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));  // nothing saved when it cannot complete

  app_.microphone.status = 3;
  EXPECT_TRUE(complete_setup_without_asking(app_.context));
  EXPECT_TRUE(parse_settings(read_file(dir_ / "settings.json"))->setup_done);
  // Already done, so this answers false and adds no second log line.
  EXPECT_FALSE(complete_setup_without_asking(app_.context));  // already done
  EXPECT_EQ(log_lines(), std::vector<std::string>{"setup: already set up"});
  EXPECT_TRUE(app_.shell.emitted().empty());
}

// Counts the watcher's polls (each reads the typing permission once), so that the tests
// wait for polls rather than for time.
class CountingTyping : public TypingPermission {
 public:
  explicit CountingTyping(TypingPermission& inner) : inner_(inner) {}
  // Counts after the inner read returns, so a waiter that sees the count rise knows the poll's
  // read has happened.
  bool is_trusted() override {
    const bool answer = inner_.is_trusted();
    ++reads;
    return answer;
  }
  // Prompts pass through uncounted, so only polls move reads.
  bool is_trusted_with_prompt() override { return inner_.is_trusted_with_prompt(); }
  std::atomic<int> reads{0};

 private:
  TypingPermission& inner_;
};

// The watcher over an application whose typing permission counts the polls.
class WatcherTest : public PermissionsTest {
 protected:
  static constexpr auto kFast = 5ms;

  // Watchers run on context_, whose platform reads typing through typing_. Status 0 starts every
  // watcher test with an Undecided microphone.
  void SetUp() override {
    PermissionsTest::SetUp();
    context_.manage_state(std::make_shared<AppState>(load_settings(dir_), ParsedShortcut{}));
    app_.microphone.status = 0;
  }
  void TearDown() override {
    // A newer generation makes any running loop see it is stale and return; waiting on each future
    // joins them before the directory is removed.
    context_.state().watch_gen += 1;  // ends any watcher still running
    for (auto& w : watchers_) w.wait();
    PermissionsTest::TearDown();
  }

  Platform counting_platform() {
    Platform platform = app_.platform();
    platform.typing = &typing_;
    return platform;
  }

  // Starts a watcher of a new generation, as watch_permissions does, and waits until it has
  // read its starting point.
  void start_watcher() {
    // The loop keeps the generation it was given; the count taken before the start lets the wait
    // cover just this watcher's first read.
    const auto generation = ++context_.state().watch_gen;
    const int before = typing_.reads;
    watchers_.push_back(
        std::async(std::launch::async, [this, generation] { watch_permissions_loop(context_, generation, kFast); }));
    wait_for_reads(before + 1);
  }

  void wait_for_reads(int count) {
    // Checks every 1 ms for up to about ten seconds, then fails the test if the count was not
    // reached.
    for (int i = 0; i < 10'000 && typing_.reads < count; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(typing_.reads, count) << "the watcher does not poll";
  }

  // Lets a running watcher poll several more times (a report repeated by mistake would show),
  // then answers the events so far.
  std::vector<EmittedEvent> after_polls(int polls = 5) {
    wait_for_reads(typing_.reads + polls);
    return app_.shell.emitted();
  }

  // Locks the fake's mutex because the watcher thread reads the status concurrently.
  void set_microphone(int status) {
    std::lock_guard lock(app_.microphone.mutex);
    app_.microphone.status = status;
  }

  // Read under the fakes' locks: the watcher writes them from its thread.
  std::vector<std::string> setup_requests() {
    std::lock_guard lock(app_.shell.setup->mutex);
    return app_.shell.setup->requests;
  }
  std::vector<ActivationPolicy> policies() {
    std::lock_guard lock(app_.shell.mutex);
    return app_.shell.policies;
  }

  CommandResult call_watch(const char* args) {
    std::optional<CommandResult> answer;
    // answer.value() relies on the callback having run before dispatch_command returns.
    CommandCall c{"watch_permissions", args, nullptr, [&](CommandResult r) { answer = std::move(r); }};
    EXPECT_TRUE(dispatch_command(context_, c));
    return answer.value();
  }

  // Declared before context_ because counting_platform, called while context_ is built, takes its
  // address.
  CountingTyping typing_{app_.typing};
  AppContext context_{app_.shell, counting_platform(), app_.config, app_.runtime};
  std::vector<std::future<void>> watchers_;
};

// The grant is logged and emitted once; the setup window is shown, unminimised and focused, and
// the policy becomes Regular. The later microphone grant repeats the three window requests, six in
// all.
TEST_F(WatcherTest, AGrantIsReportedOnceAndBringsTheSetupWindowForward) {
  app_.typing.trusted = false;
  start_watcher();
  app_.typing.trusted = true;
  EXPECT_EQ(after_polls(), std::vector<EmittedEvent>{kPermissionsEvent});
  EXPECT_EQ(log_lines(), std::vector<std::string>{"setup: typing allowed true, microphone Undecided"});
  EXPECT_EQ(setup_requests(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(policies(), std::vector{ActivationPolicy::Regular});

  set_microphone(3);
  // The count is cumulative: one event for typing plus one for the microphone.
  EXPECT_EQ(after_polls().size(), 2u);
  EXPECT_EQ(log_lines().back(), "setup: typing allowed true, microphone Allowed");
  EXPECT_EQ(setup_requests().size(), 6u);
}

// Losing typing trust and then a microphone refusal each log and emit, but request no window and
// no policy change.
TEST_F(WatcherTest, AWithdrawalOrARefusalIsOnlyReported) {
  start_watcher();
  app_.typing.trusted = false;
  EXPECT_EQ(after_polls().size(), 1u);
  set_microphone(2);
  EXPECT_EQ(after_polls().size(), 2u);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"setup: typing allowed false, microphone Undecided",
                                                   "setup: typing allowed false, microphone Denied"}));
  EXPECT_TRUE(setup_requests().empty());
  EXPECT_TRUE(policies().empty());
}

TEST_F(WatcherTest, ANewWatcherEndsTheOlderOne) {
  start_watcher();
  start_watcher();
  // The second start raised the generation, so the first loop returns, while the newer one is
  // still running after twenty polling periods.
  EXPECT_EQ(watchers_[0].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(watchers_[1].wait_for(20 * kFast), std::future_status::timeout);
  wait_for_reads(typing_.reads + 1);  // only the newer one polls now
  app_.typing.trusted = false;
  EXPECT_EQ(after_polls().size(), 1u);  // one report: the older watcher is gone
}

TEST_F(WatcherTest, TheCommandStartsAndStopsTheHalfSecondWatcher) {
  // Off raises the generation to 1 but starts nothing; on raises it to 2 and starts a watcher
  // polling every 500 ms.
  EXPECT_EQ(call_watch(R"({"on":false})"), CommandResult("null"));
  EXPECT_EQ(context_.state().watch_gen.load(), 1u);
  EXPECT_EQ(typing_.reads, 0);  // no watcher was started

  EXPECT_EQ(call_watch(R"({"on":true})"), CommandResult("null"));
  EXPECT_EQ(context_.state().watch_gen.load(), 2u);
  wait_for_reads(1);  // the starting point; the first poll comes 500 ms later
  set_microphone(3);
  // Waits up to five seconds for the three window requests that follow the grant.
  for (int i = 0; i < 500 && setup_requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app_.shell.emitted(), std::vector<EmittedEvent>{kPermissionsEvent});
  EXPECT_EQ(setup_requests(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));

  // Off: the watcher may poll once more, then ends; later changes are reported by no one.
  EXPECT_EQ(call_watch(R"({"on":false})"), CommandResult("null"));
  // One second covers at most one more poll. The limit of three reads allows the starting point,
  // the grant's poll and that one.
  std::this_thread::sleep_for(1000ms);
  const int last_read = typing_.reads;
  EXPECT_LE(last_read, 3);
  set_microphone(2);
  // 1.2 s spans two polling periods, so a watcher still alive would have read again and reported
  // the refusal.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(typing_.reads, last_read);
  EXPECT_EQ(app_.shell.emitted().size(), 1u);

  // A string for on fails argument parsing with the expected and found types.
  EXPECT_EQ(call_watch(R"({"on":"yes"})"),
            CommandResult(std::unexpected(
                "invalid args `on` for command `watch_permissions`: expected a boolean, found a string")));
}

TEST_F(WatcherTest, AWatcherEndsWithTheApplicationThatStartedIt) {
  auto context = std::make_unique<AppContext>(app_.shell, counting_platform(), app_.config, app_.runtime);
  context->manage_state(std::make_shared<AppState>(load_settings(dir_), ParsedShortcut{}));
  CommandCall on{"watch_permissions", R"({"on":true})", nullptr, [](CommandResult) {}};
  ASSERT_TRUE(dispatch_command(*context, on));
  wait_for_reads(1);

  // Still watching when the context goes: it stops the watcher mid-sleep and waits for it,
  // so that nothing polls the state it owned afterwards.
  context.reset();
  const int last_read = typing_.reads;
  // Two polling periods with no new read show that no thread polls after the context is destroyed.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(typing_.reads, last_read);
}

}  // namespace
}  // namespace tervo
