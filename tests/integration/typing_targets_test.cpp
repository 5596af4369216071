// A dictation into real applications: the typing, revisions and paste the widget page asks for,
// through the real delivery commands and X11 adapters, into xterm, a VTE terminal (sakura), a
// GTK text view, Chromium, a Qt text edit and a Tk text widget, under the us, de and fr layouts,
// with Caps Lock switched on half-way. The text has more distinct characters off the keyboard
// than the display has spare key codes, and emoji sequences, flags and combining marks that
// the revisions change from inside. Each target must end up holding exactly what was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "delivery/text_edit.h"
#include "support/delivery_desktop.h"
#include "support/targets.h"

#include <X11/Xatom.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tervo {
namespace {

using testing::kPump;
using testing::run_main_loop;
using testing::run_main_loop_until;
using testing::Case;
using testing::Kind;
using testing::Target;
using testing::TargetWindow;

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return testing::case_label(info.param); }

// The widget page's edit: erase the code points after the longest common prefix, type the rest.
std::pair<std::uint64_t, std::string> page_edit(const std::string& typed, const std::string& target) {
  std::size_t same = 0;
  while (same < typed.size() && same < target.size() && typed[same] == target[same]) ++same;
  while (same > 0 && (static_cast<unsigned char>(typed[same]) & 0xC0) == 0x80) --same;
  return {count_code_points(typed.substr(same)), target.substr(same)};
}

// The dictation's display texts, each as the widget would type it after the one before. Every
// revision is a complete text; the step with Caps Lock switching on is marked.
struct Dictation {
  std::vector<std::string> displays;
  std::size_t caps_lock_from;
  std::string english;
};

// Mixed-language dictation with 40-odd distinct characters that none of the layouts has.
Dictation mixed_dictation(bool beyond_the_basic_plane) {
  std::vector<std::string> displays = {
      "Hello W\u00f6rld, d\u00e9j\u00e0 vu. ",
      "Hello W\u00f6rld, d\u00e9j\u00e0 vu. \u0393\u03b5\u03b9\u03ac \u03c3\u03bf\u03c5 \u03ba\u03cc\u03c3\u03bc\u03b5, "
      "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 ",
      "Hello World, d\u00e9j\u00e0 vu! \u0393\u03b5\u03b9\u03ac \u03c3\u03bf\u03c5 \u03ba\u03cc\u03c3\u03bc\u03b5, "
      "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 \u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 ",
      "Hello World, d\u00e9j\u00e0 vu! \u0393\u03b5\u03b9\u03ac \u03c3\u03bf\u03c5 \u03ba\u03cc\u03c3\u03bc\u03b5, "
      "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 \u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 "
      "\u010ce\u0161tina: \u0165\u011b \u0148\u0159\u016f \u2714 \u2605 \u2192 \u20ac\u00bd \u2014 "
      "\u201cQuotes\u201d ABC xyz 123 @#~^` ",
  };
  std::string tail = "Mark x\u0302 and e\u0301t\u00e9";
  std::string revised = "Mark x\u030c and e\u0301t\u00e9s";
  if (beyond_the_basic_plane) {
    tail += " \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1E9\U0001F1EA \U0001F44D";
    revised += " \U0001F468\u200D\U0001F469\u200D\U0001F466 \U0001F1E9\U0001F1F0 \U0001F44D\U0001F3FD";
  }
  displays.push_back(displays.back() + tail);
  displays.push_back(displays[displays.size() - 2] + revised);
  return {std::move(displays), 3, "The English text, \u00dcn\u00efc\u00f6de \u263a"};
}

class TypingTargets : public testing::DeliveryDesktop, public ::testing::WithParamInterface<Case> {
 protected:
  std::unique_ptr<Target> start(Kind kind) {
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp";
    return testing::start_target(kind, testing::kTextWindow, runtime);
  }

  bool wait_for_text(Target& target, const std::string& text, std::chrono::milliseconds limit = 15s) {
    return run_main_loop_until([&] { return target.holds(text); }, limit);
  }
};

TEST_P(TypingTargets, DictationArrivesExactly) {
  const Case c = GetParam();
  ASSERT_EQ(std::system(("setxkbmap -layout " + std::string(c.layout)).c_str()), 0);
  testing::Keyboard user;
  const auto mapping_before = user.mapping();

  auto target = start(c.kind);
  ASSERT_TRUE(run_main_loop_until([&] { return target->ready(); }, 30s)) << "the target did not start";
  if (const auto pid = target->pid()) bring_forward(*pid);
  ASSERT_TRUE(run_main_loop_until([&] { return workspace_->frontmost_class().has_value(); }, 10s));
  // The window in front is the target, as a dictation that began now would record it; Tk's
  // names no process.
  const auto front = workspace_->frontmost();
  ASSERT_TRUE(front.has_value());
  ASSERT_EQ(front->pid, target->pid());
  record_window(*front);
  // The window manager names the window active before the window has the keyboard, and the
  // field takes the keys only once its application has heard of that.
  ASSERT_TRUE(run_main_loop_until(
      [&] { return (!target->pid() || has_keyboard_focus(*target->pid())) && target->field_focused(); }, 15s))
      << "the target's field never took the keyboard";
  // Chromium drops the keys it reads for a while after its page has the focus: a key that types
  // nothing (Shift) is tapped until one has arrived.
  ASSERT_TRUE(run_main_loop_until(
      [&] {
        if (target->keys_arrive()) return true;
        user.tap(XK_Shift_L);
        run_main_loop(100ms);
        return target->keys_arrive();
      },
      30s))
      << "no key reached the target's field";

  // Tk keeps text outside the basic plane as halves of UTF-16 pairs.
  const Dictation dictation = mixed_dictation(c.kind != Kind::Tk);
  std::string typed;
  for (std::size_t i = 0; i < dictation.displays.size(); ++i) {
    if (i == dictation.caps_lock_from) user.set_caps_lock(true);
    const std::string& display = dictation.displays[i];
    const auto [erase, text] = page_edit(typed, display);
    ASSERT_EQ(type(erase, text), json_null()) << "step " << i;
    typed = display;
  }
  const std::string shown = normalize_nfc(typed);
  EXPECT_TRUE(wait_for_text(*target, shown)) << "holds " << target->text().value_or("(nothing)") << "\nsent  " << shown;

  EXPECT_EQ(call("paste_text", nlohmann::json{{"text", "\n\n" + dictation.english}}.dump()), json_null());
  EXPECT_EQ(call("press_enter", "{}"), json_null());
  const std::string whole = shown + "\n\n" + dictation.english + "\n";
  EXPECT_TRUE(wait_for_text(*target, whole)) << "holds " << target->text().value_or("(nothing)") << "\nsent  " << whole;

  EXPECT_TRUE(user.caps_locked()) << "the user's Caps Lock is left as it was";
  user.set_caps_lock(false);
  keyboard_.reset();
  EXPECT_EQ(user.mapping(), mapping_before) << "the lent key codes are all given back";
}

INSTANTIATE_TEST_SUITE_P(Targets, TypingTargets,
                         ::testing::Values(Case{Kind::Xterm, "us"}, Case{Kind::Xterm, "de"}, Case{Kind::Xterm, "fr"},
                                           Case{Kind::Sakura, "us"}, Case{Kind::Sakura, "de"},
                                           Case{Kind::Sakura, "fr"}, Case{Kind::Gtk, "us"}, Case{Kind::Gtk, "de"},
                                           Case{Kind::Gtk, "fr"}, Case{Kind::Chromium, "us"},
                                           Case{Kind::Chromium, "de"}, Case{Kind::Chromium, "fr"},
                                           Case{Kind::Qt, "us"}, Case{Kind::Qt, "de"}, Case{Kind::Qt, "fr"},
                                           Case{Kind::Tk, "us"}, Case{Kind::Tk, "de"}, Case{Kind::Tk, "fr"}),
                         case_name);

}  // namespace
}  // namespace tervo
