// A dictation into a window that names no process (Tk's carry no _NET_WM_PID): the target is
// the window itself, and once the user moves to another window the rest of the dictation goes
// nowhere, as it does for a target with a process.
#include <gtest/gtest.h>

#include "dictation_fixture.h"

namespace tervo::testing {
namespace {

namespace step = dev::step;
namespace msg = dev::msg;

const std::string kTkScript = std::string(TERVO_SOURCE_DIR) + "/tests/integration/support/tk_text.py";

// The first words while the user speaks; the rest only once the dictation is stopped, by which
// time the test has moved the focus.
dev::StreamScript two_part_script() {
  dev::StreamScript script;
  auto& steps = script.steps;
  steps.emplace_back(step::WaitText{"session.start"});
  steps.emplace_back(step::SendText{msg::started()});
  steps.emplace_back(step::WaitBinary{12});
  steps.emplace_back(step::SendText{msg::partial("this")});
  steps.emplace_back(step::SendText{msg::display_change("original", 1, "", "this")});
  steps.emplace_back(step::WaitText{"audio.end"});
  steps.emplace_back(step::SendText{msg::final_transcript("this is the local")});
  steps.emplace_back(step::SendText{msg::display_change("original", 2, "this", "this is the local")});
  steps.emplace_back(step::SendText{msg::result("original", std::nullopt)});
  steps.emplace_back(step::SendText{msg::terminal("session.completed", std::nullopt, "audio_end", 2.0)});
  return script;
}

// The active window's name and process as xdotool tells them.
std::string active_window(const char* what) {
  const auto out = run_shell(std::string("xdotool getactivewindow ") + what + " 2>/dev/null");
  return out.status == 0 ? out.out : std::string();
}

TEST_F(DictationTest, AWindowWithoutAProcessKeepsTheDictationAndAnotherWindowInFrontGetsNothing) {
  service_->set_stream_script(two_part_script());
  write_settings("native");
  store_dev_key();
  start_app();
  TargetWindow tk("/usr/bin/python3", {kTkScript});
  ASSERT_TRUE(tk.wait_for([](const std::string& line) { return line == "focused"; }, 30s));
  ASSERT_TRUE(eventually([&] { return active_window("getwindowname").starts_with("Tervo Tk target"); }))
      << active_window("getwindowname");

  press("shift+alt+space");
  ASSERT_TRUE(wait_log("capture started; target pid None (window 0x")) << log();
  auto spoken = speak(make_speech_signal(4.0));
  ASSERT_TRUE(tk.wait_for_text("this", 30s)) << tk.text();

  // The user moves to another window, and stops the dictation from there.
  TargetWindow other(TERVO_TEXT_WINDOW, {"--title", "Other"});
  ASSERT_TRUE(other.wait_for([](const std::string& line) { return line == "ready"; }, 20s));
  ASSERT_TRUE(eventually([&] { return active_window("getwindowpid").starts_with(std::to_string(other.pid())); }))
      << "the other window never came to the front";
  press("shift+alt+space");

  ASSERT_TRUE(wait_log("Err(\"focus_moved\")", 30s)) << log();
  EXPECT_TRUE(log_has_in_order({"capture started; target pid None (window 0x", "focus moved: recorded None (window 0x",
                                ", frontmost Some(" + std::to_string(other.pid()) + ") (window 0x"}));
  // Any key sent anyway would have reached the other window before it answers these.
  XDisplay display;
  ASSERT_TRUE(display.client_caught_up(other.pid()));
  const std::size_t from = other.report_count();
  other.send("stall 0");
  ASSERT_TRUE(other.wait_for([](const std::string& line) { return line == "stalling"; }, 20s, {}, from));
  EXPECT_EQ(other.text(), "");
  EXPECT_EQ(other.count("activate"), 0);
  EXPECT_EQ(tk.text(), "this");
  const auto played = spoken.get();
  EXPECT_EQ(played.status, 0) << played.out;
  EXPECT_TRUE(log_holds_no_secret());
}

}  // namespace
}  // namespace tervo::testing
