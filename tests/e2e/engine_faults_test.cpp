// The application outlives faults of the engine under its pages: a page process that ends (as
// a crash or the kernel's out-of-memory killer would end it) and the widget closed by the
// window manager in the middle of a dictation. Either way the dictation ends, the stop keys are
// the user's again, and the next press of the shortcut dictates as usual.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "dictation_fixture.h"
#include "support/other_client.h"

namespace tervo::testing {
namespace {

namespace step = dev::step;
namespace msg = dev::msg;

const std::vector<std::string> kRevisions = {"Back on", "Back on track", "Back on track again."};

// A dictation whose text grows twice while the audio streams and is finished after its end. A
// session cancelled before its first revision ends without any.
dev::StreamScript dictation_script() {
  dev::StreamScript script;
  auto& steps = script.steps;
  steps.emplace_back(step::WaitText{"session.start"});
  steps.emplace_back(step::SendText{msg::started()});
  steps.emplace_back(step::WaitBinary{12});
  steps.emplace_back(step::SendText{msg::display_change("original", 1, "", kRevisions[0])});
  steps.emplace_back(step::WaitBinary{24});
  steps.emplace_back(step::SendText{msg::display_change("original", 2, kRevisions[0], kRevisions[1])});
  steps.emplace_back(step::WaitText{"audio.end"});
  steps.emplace_back(step::SendText{msg::final_transcript(kRevisions[2])});
  steps.emplace_back(step::SendText{msg::display_change("original", 3, kRevisions[1], kRevisions[2])});
  steps.emplace_back(step::SendText{msg::result("original", std::nullopt)});
  steps.emplace_back(step::SendText{msg::terminal("session.completed", std::nullopt, "audio_end", 2.0)});
  return script;
}

// The process ids of the parent's children with this command name (as the kernel has it, at
// most 15 characters).
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& child : child_processes_of(parent)) {
    // A process that has ended but is not reaped yet is no longer the page's.
    if (child.state != "Z" && child.name == name) found.push_back(child.pid);
  }
  return found;
}

constexpr const char* kWebProcess = "WebKitWebProces";

class EngineFaults : public DictationTest {
 protected:
  void SetUp() override {
    DictationTest::SetUp();
    service_->set_stream_script(dictation_script());
    write_settings("native");
    store_dev_key();
    // The settings window shows at launch, once the setup is done.
    start_app();
    ASSERT_TRUE(eventually([&] { return app_.window("settings")["visible"] == true; }));
    ASSERT_TRUE(app_.page_ready("settings"));
    open_target(false);
  }

  // Presses the shortcut and waits until the widget listens to a running capture whose session
  // has started with the service (so that an end from here on is a cancel the service hears).
  void start_listening() {
    const auto starts = count_in_log("capture started; ");
    const auto sessions = count_in_log("live: started in ");
    press("shift+alt+space");
    ASSERT_TRUE(eventually([&] { return count_in_log("capture started; ") == starts + 1; })) << log();
    ASSERT_TRUE(eventually([&] { return count_in_log("live: started in ") == sessions + 1; })) << log();
    ASSERT_TRUE(eventually([&] { return widget_state() == "listening"; })) << widget_state();
  }

  // One whole dictation into the target: its text typed, "Done", the widget gone.
  void dictate_whole_text() {
    const std::size_t sessions = service_->connections_accepted();
    const std::size_t from = target_->report_count();
    start_listening();
    auto spoken = speak(make_speech_signal(2.5));
    ASSERT_TRUE(target_->wait_for_text(kRevisions[1], 30s, {}, from)) << target_->text();
    ASSERT_EQ(spoken.get().status, 0);
    press("shift+alt+space");
    ASSERT_TRUE(shows_result("done", "Done"));
    ASSERT_TRUE(target_->wait_for_text(kRevisions[2], 20s, {}, from)) << target_->text();
    EXPECT_TRUE(eventually([&] { return !widget_visible(); }, 30s)) << "the widget stayed";
    const auto record = service_->wait_for_stream_end(sessions, 20s);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->count_of("audio.end"), 1u);
  }

  // The cancelled dictation may have typed its first words (the start cue alone makes frames).
  void clear_target() {
    ASSERT_TRUE(target_caught_up());
    const std::size_t from = target_->report_count();
    target_->send("clear");
    ASSERT_TRUE(target_->wait_for([](const std::string& line) { return line == "cleared"; }, 20s, {}, from));
  }

  std::size_t count_in_log(const std::string& part) {
    const std::string text = log();
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

  // Whether the stop keys are the user's: another client can take Escape for itself.
  static bool escape_is_free() {
    OtherClient other;
    if (!other.grab(XK_Escape, 0)) return false;
    other.ungrab(XK_Escape, 0);
    return true;
  }

  // The settings window's page, loaded and answering through the bridge: it shows the
  // shortcut it read from the application.
  bool settings_page_shows_its_content() {
    try {
      const Json caps = app_.eval("settings", "return document.getElementById('shortcut-caps').textContent");
      return caps.is_string() && caps.get<std::string>().find("Space") != std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_F(EngineFaults, APageProcessKilledMidDictationEndsItAndTheNextPressDictates) {
  const auto first = children_named(app_.pid(), kWebProcess);
  ASSERT_EQ(first.size(), 1u) << "the three pages share one web process";
  ASSERT_TRUE(settings_page_shows_its_content());
  start_listening();
  ASSERT_FALSE(escape_is_free());

  ASSERT_EQ(::kill(first.front(), SIGKILL), 0);

  // Logged for each of the three pages; the dictation that ran ends as a failed capture, with
  // the stop keys let go and the widget hidden.
  for (const char* label : {"widget", "settings", "setup"}) {
    EXPECT_TRUE(wait_log(std::string(label) + ": page process ended (crashed); reloading")) << log();
  }
  EXPECT_TRUE(wait_log("live: ended, completed false, reason page_gone")) << log();
  EXPECT_TRUE(eventually([&] { return !widget_visible(); })) << "the widget stayed";
  EXPECT_TRUE(eventually([] { return escape_is_free(); })) << "the stop keys are still held";
  EXPECT_TRUE(enter_reaches_the_target());
  const auto cancelled = service_->wait_for_stream_end(0, 20s);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->count_of("session.cancel"), 1u);

  // The pages come back in one new web process; the settings window, shown all along, with
  // its page.
  ASSERT_TRUE(app_.page_ready("widget"));
  EXPECT_TRUE(eventually([&] { return settings_page_shows_its_content(); }, 60s));
  EXPECT_EQ(app_.window("settings")["visible"], true);
  const auto second = children_named(app_.pid(), kWebProcess);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  clear_target();
  dictate_whole_text();
  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), kRevisions[2]);
  EXPECT_TRUE(escape_is_free());
  EXPECT_TRUE(log_holds_no_secret());
}

TEST_F(EngineFaults, APageProcessThatKeepsEndingWaitsForTheNextPress) {
  // Three ends within the minute: the third leaves the pages to wait until they are needed.
  for (int round = 1; round <= 3; ++round) {
    const auto processes = children_named(app_.pid(), kWebProcess);
    ASSERT_EQ(processes.size(), 1u) << "round " << round;
    ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return count_in_log("widget: page process ended (crashed)") == std::size_t(round); }))
        << log();
    if (round < 3) {
      ASSERT_TRUE(app_.page_ready("widget"));
    }
  }
  EXPECT_TRUE(wait_log("widget: page process ended (crashed), 3 times within a minute; reloading when next needed"))
      << log();
  EXPECT_TRUE(wait_log("setup: page process ended (crashed), 3 times within a minute; reloading when next needed"))
      << log();
  // No page is loaded again on its own: no web process comes back.
  ASSERT_TRUE(target_caught_up());
  EXPECT_TRUE(children_named(app_.pid(), kWebProcess).empty());

  // The press loads the widget's page and shows nothing; the next one dictates.
  press("shift+alt+space");
  EXPECT_TRUE(wait_log("widget: reloading, needed again")) << log();
  ASSERT_TRUE(app_.page_ready("widget"));
  EXPECT_FALSE(widget_visible());
  EXPECT_EQ(count_in_log("capture started; "), 0u);
  dictate_whole_text();
  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), kRevisions[2]);

  // Launching the application again brings the settings window forward with its page.
  EXPECT_EQ(app_.launch_again(), 0);
  EXPECT_TRUE(wait_log("settings: reloading, needed again")) << log();
  EXPECT_TRUE(eventually([&] { return settings_page_shows_its_content(); }, 60s));
  // Loaded one by one, the pages still share one web process.
  EXPECT_EQ(children_named(app_.pid(), kWebProcess).size(), 1u);
}

TEST_F(EngineFaults, TheWidgetClosedWhileListeningCancelsHidesAndTheNextPressDictates) {
  start_listening();
  ASSERT_FALSE(escape_is_free());
  const auto xid = app_.window("widget")["xid"].get<unsigned long>();

  // As a window list or `wmctrl -c` asks: the window manager sends WM_DELETE_WINDOW.
  XDisplay x;
  x.request_close(xid);

  EXPECT_TRUE(wait_log("widget closed: capture cancelled")) << log();
  EXPECT_TRUE(wait_log("live: ended, completed false, reason cancelled")) << log();
  EXPECT_TRUE(eventually([&] { return !widget_visible(); })) << "the widget stayed";
  EXPECT_EQ(app_.window("widget")["closed"], false);
  EXPECT_TRUE(eventually([] { return escape_is_free(); })) << "Escape is still grabbed";
  EXPECT_TRUE(enter_reaches_the_target());
  // The page left the dictation as its close button does.
  EXPECT_TRUE(eventually([&] { return widget_state() == "idle"; })) << widget_state();
  const auto cancelled = service_->wait_for_stream_end(0, 20s);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->count_of("session.cancel"), 1u);
  EXPECT_EQ(cancelled->count_of("audio.end"), 0u);

  clear_target();
  dictate_whole_text();
  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), kRevisions[2]);
  EXPECT_TRUE(log_holds_no_secret());
}

}  // namespace
}  // namespace tervo::testing
