// Text delivery on a real X11 desktop: the commands type_text, paste_text and press_enter with
// the X11 workspace, the XTest synthesiser and the GTK clipboard, into a small GTK target
// application (support/text_window.cpp) that reports its text. This process is "the
// application": it runs a GTK main loop of its own while the commands run on the runtime.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "app/app_context.h"
#include "base/diag_log.h"
#include "commands/dispatcher.h"
#include "delivery/delivery.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "platform/linux/input_x11.h"
#include "platform/linux/pasteboard_gtk.h"
#include "platform/linux/workspace_x11.h"
#include "platform/linux/x11_connection.h"
#include "support/delivery_desktop.h"
#include "support/target_window.h"
#include "support/targets.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tervo {
namespace {

using testing::TargetWindow;

using testing::GlibShell;
using testing::Keyboard;
using testing::kPump;
using testing::run_main_loop;
using testing::run_main_loop_until;

class DeliveryDesktopTest : public testing::DeliveryDesktop {};

std::string cjk(char32_t first, int count);

// How long a target may take to show what it was sent, on a busy machine.
constexpr auto kLimit = 20s;

const std::string kDictated = "h\u00e9llo w\u00f6rld \u2014 \u00f1 \u65e5\u672c \U0001F600";

TEST_F(DeliveryDesktopTest, TypesUnicodeTextExactlyWhateverCapsLockSays) {
  auto target = open_target();
  record_target(target->pid());

  EXPECT_EQ(type(0, kDictated), json_null());
  EXPECT_TRUE(target->wait_for_text(kDictated, kLimit, kPump)) << target->text();

  Keyboard user;
  user.set_caps_lock(true);
  ASSERT_TRUE(user.caps_locked());
  const std::string more = " Gr\u00fc\u00dfe ABC xyz \u00e9\u00c9 \u65e5\u672c \U0001F600";
  EXPECT_EQ(type(0, more), json_null());
  EXPECT_TRUE(target->wait_for_text(kDictated + more, kLimit, kPump)) << target->text();
  EXPECT_TRUE(user.caps_locked()) << "the user's Caps Lock is left as it was";
  EXPECT_TRUE(logged("type 22 chars, erase 0: Ok(())"));
  user.set_caps_lock(false);
}

TEST_F(DeliveryDesktopTest, ShiftHeldThroughoutNeitherStopsTheActionNorChangesTheText) {
  auto target = open_target();
  record_target(target->pid());
  Keyboard user;
  user.press(XK_Shift_L, true);
  EXPECT_EQ(type(0, "shift held: abc 123 \u00e9"), json_null());
  user.press(XK_Shift_L, false);
  EXPECT_TRUE(target->wait_for_text("shift held: abc 123 \u00e9", kLimit, kPump)) << target->text();
}

// A dictation stopped by its shortcut, where the user lets go of the modifiers before the key,
// and the last text arrives meanwhile. While the shortcut's key is down its grab owns the
// keyboard: a key typed then would go to the grab, and the target would never see it.
TEST_F(DeliveryDesktopTest, TypingWaitsUntilTheShortcutsKeyIsReleased) {
  auto target = open_target();
  record_target(target->pid());
  Keyboard user;
  Display* grabber = user.display();
  const KeyCode space = XKeysymToKeycode(grabber, XK_space);
  const KeyCode period = XKeysymToKeycode(grabber, XK_period);
  XGrabKey(grabber, space, ShiftMask | Mod1Mask, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync);
  XSync(grabber, False);
  user.press(XK_Shift_L, true);
  user.press(XK_Alt_L, true);
  user.press(XK_space, true);
  user.press(XK_Shift_L, false);
  user.press(XK_Alt_L, false);

  auto answered = std::make_shared<std::promise<CommandResult>>();
  auto answer = answered->get_future();
  CommandCall c{"type_text", nlohmann::json{{"erase", 0}, {"text", "."}}.dump(), nullptr,
                [answered](CommandResult r) { answered->set_value(std::move(r)); }};
  ASSERT_TRUE(dispatch_command(*context_, c));
  // Nothing shows that the delivery is waiting for the key, so a key that went to the grab
  // gets a bounded time to show there: well within the wait's own limit of 1.5 s.
  bool grabbed_period = false;
  run_main_loop_until(
      [&] {
        XEvent event{};
        while (XCheckTypedEvent(grabber, KeyPress, &event)) grabbed_period |= event.xkey.keycode == period;
        return grabbed_period;
      },
      500ms);
  user.press(XK_space, false);
  XUngrabKey(grabber, space, ShiftMask | Mod1Mask, DefaultRootWindow(grabber));
  XSync(grabber, False);
  EXPECT_FALSE(grabbed_period) << "the key went to the shortcut's grab";
  ASSERT_TRUE(run_main_loop_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_EQ(answer.get(), json_null());
  EXPECT_TRUE(target->wait_for_text(".", kLimit, kPump)) << target->text();
}

TEST_F(DeliveryDesktopTest, ErasesExactlyTheGivenNumberOfCodePoints) {
  auto target = open_target();
  record_target(target->pid());

  EXPECT_EQ(type(0, "h\u00e9llo \U0001F600\u65e5\u672c"), json_null());
  EXPECT_TRUE(target->wait_for_text("h\u00e9llo \U0001F600\u65e5\u672c", kLimit, kPump)) << target->text();
  EXPECT_EQ(type(3, ""), json_null());
  EXPECT_TRUE(target->wait_for_text("h\u00e9llo ", kLimit, kPump)) << target->text();
  EXPECT_EQ(type(2, "\u00f6\tX"), json_null());
  EXPECT_TRUE(target->wait_for_text("h\u00e9ll\u00f6 X", kLimit, kPump)) << target->text();
}

TEST_F(DeliveryDesktopTest, TextsWithMoreSymbolsThanSpareKeysAreTypedWhole) {
  auto target = open_target();
  record_target(target->pid());

  const std::string text = cjk(0x4E00, 400);
  Keyboard user;
  const auto mapping_before = user.mapping();
  EXPECT_EQ(type(0, text), json_null());
  EXPECT_TRUE(target->wait_for_text(text, kLimit, kPump)) << target->text().size();
  EXPECT_NE(user.mapping(), mapping_before) << "lent codes stay bound for the next action";
  keyboard_.reset();
  EXPECT_EQ(user.mapping(), mapping_before) << "the input gives every lent code back when it goes";
}

// A keyboard mapping whose every key code carries a symbol.
class NoSpareKeyCodes {
 public:
  explicit NoSpareKeyCodes(Display* display) : display_(display) {
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    for (int code = min_code; code <= max_code; ++code) {
      const KeySym* row = symbols + (code - min_code) * per_code;
      if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; })) filled_.push_back(code);
    }
    XFree(symbols);
    set(XK_F35);
  }
  ~NoSpareKeyCodes() { set(NoSymbol); }
  NoSpareKeyCodes(const NoSpareKeyCodes&) = delete;
  NoSpareKeyCodes& operator=(const NoSpareKeyCodes&) = delete;
  [[nodiscard]] std::size_t filled() const { return filled_.size(); }

 private:
  void set(KeySym symbol) {
    for (const int code : filled_) {
      KeySym one = symbol;
      XChangeKeyboardMapping(display_, code, 1, &one, 1);
    }
    XSync(display_, False);
  }
  Display* display_;
  std::vector<int> filled_;
};

TEST_F(DeliveryDesktopTest, WithoutSpareKeyCodesTextOnTheKeyboardIsStillTyped) {
  auto target = open_target();
  record_target(target->pid());
  Keyboard user;
  NoSpareKeyCodes full(user.display());
  ASSERT_GT(full.filled(), 0u);
  ASSERT_TRUE(caught_up(*target));  // it has read the new mapping

  EXPECT_EQ(type(0, "plain text 123"), json_null());
  EXPECT_TRUE(target->wait_for_text("plain text 123", kLimit, kPump)) << target->text();
  const CommandResult refused = type(0, "\u65e5");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the keyboard mapping has no spare key codes to type with");
}

TEST_F(DeliveryDesktopTest, PressEnterActivatesTheField) {
  auto target = open_target();
  record_target(target->pid());
  EXPECT_EQ(call("press_enter", "{}"), json_null());
  EXPECT_TRUE(target->wait_for([](const std::string& l) { return l == "activate"; }, kLimit, kPump));
  EXPECT_EQ(target->count("activate"), 1);
  EXPECT_TRUE(logged("press enter: Ok(())"));
}

TEST_F(DeliveryDesktopTest, PastesMultiLineTextAndPutsTheClipboardBack) {
  auto target = open_target({"--multiline"});
  record_target(target->pid());
  target->send("set-clipboard " + TargetWindow::hex("copied before"));
  ASSERT_TRUE(target->wait_for([](const std::string& l) { return l == "clipboard-set"; }, kLimit, kPump));

  const std::string english = "\n\nline one\nline two \u00e9";
  EXPECT_EQ(call("paste_text", nlohmann::json{{"text", english}}.dump()), json_null());
  EXPECT_TRUE(target->wait_for_text(english, kLimit, kPump)) << target->text();
  EXPECT_EQ(target->clipboard(kPump), "copied before");
}

// `count` distinct CJK characters from `first` on: more than any keyboard mapping has spare codes.
std::string cjk(char32_t first, int count) {
  std::string text;
  for (char32_t cp = first; cp < first + static_cast<char32_t>(count); ++cp) {
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return text;
}

TEST_F(DeliveryDesktopTest, ATargetThatStallsGetsEveryCharacterAndThePastedText) {
  auto target = open_target({"--multiline"});
  record_target(target->pid());

  // The codes lent for the first characters go to others while the target is not reading:
  // only once it has read the first ones.
  const std::string text = cjk(0x4E00, 30) + " " + cjk(0x5000, 30);
  target->send("stall 1000");
  ASSERT_TRUE(target->wait_for([](const std::string& l) { return l == "stalling"; }, kLimit, kPump));
  EXPECT_EQ(type(0, text), json_null());
  EXPECT_TRUE(target->wait_for_text(text, kLimit, kPump)) << target->text();

  // The previous clipboard comes back only once the target has asked for the pasted text.
  target->send("set-clipboard " + TargetWindow::hex("copied before"));
  ASSERT_TRUE(target->wait_for([](const std::string& l) { return l == "clipboard-set"; }, kLimit, kPump));
  const std::size_t from = target->report_count();
  target->send("stall 1000");
  ASSERT_TRUE(target->wait_for([](const std::string& l) { return l == "stalling"; }, kLimit, kPump, from));
  EXPECT_EQ(call("paste_text", nlohmann::json{{"text", "\n\npasted late"}}.dump()), json_null());
  EXPECT_TRUE(target->wait_for_text(text + "\n\npasted late", kLimit, kPump)) << target->text();
  EXPECT_EQ(target->clipboard(kPump), "copied before");
}

// The end of a dictation in "both" mode: the final punctuation is typed and the translation
// pasted at once after it. Everything reaches the target in one batch while it stalls, so the
// last typed key, the lent codes' release and the paste's own keys and clipboard swap all wait
// in its queue together; the typed key must still come first and whole.
TEST_F(DeliveryDesktopTest, TheLastTypedKeyBeforeAPasteArrivesBeforeThePastedText) {
  auto target = open_target({"--multiline"});
  record_target(target->pid());
  target->send("set-clipboard " + TargetWindow::hex("copied before"));
  ASSERT_TRUE(target->wait_for([](const std::string& l) { return l == "clipboard-set"; }, kLimit, kPump));

  std::string expected;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::size_t from = target->report_count();
    target->send("stall 600");
    ASSERT_TRUE(target->wait_for([](const std::string& l) { return l == "stalling"; }, kLimit, kPump, from));
    // Letters outside the layout (lent codes), then a key of the layout, then the paste.
    EXPECT_EQ(type(0, "Hyvää huomenta teille kaikille"), json_null());
    EXPECT_EQ(type(0, "."), json_null());
    EXPECT_EQ(call("paste_text", nlohmann::json{{"text", "\n\nGood morning to you all."}}.dump()), json_null());
    expected += "Hyvää huomenta teille kaikille.\n\nGood morning to you all.";
    EXPECT_TRUE(target->wait_for_text(expected, kLimit, kPump)) << target->text();
    EXPECT_EQ(target->clipboard(kPump), "copied before");
  }
}

TEST_F(DeliveryDesktopTest, APasteNobodyAsksForFailsAndPutsTheClipboardBack) {
  auto target = open_target();
  record_target(target->pid());
  target->send("set-clipboard " + TargetWindow::hex("copied before"));
  ASSERT_TRUE(target->wait_for([](const std::string& l) { return l == "clipboard-set"; }, kLimit, kPump));
  // Our own window in front takes Ctrl+V as nothing.
  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(own);
  bring_forward(static_cast<std::int32_t>(::getpid()));
  record_target(static_cast<std::int32_t>(::getpid()));

  EXPECT_EQ(call("paste_text", R"({"text":"never asked for"})"), std::unexpected(std::string(kPasteNotTaken)));
  EXPECT_EQ(target->clipboard(kPump), "copied before");
  gtk_widget_destroy(own);
}

TEST_F(DeliveryDesktopTest, LentCodesStayForTheNextActionsAndGoSecondsAfterTheirLastUse) {
  auto target = open_target();
  record_target(target->pid());
  Keyboard user;
  const auto before = user.mapping();

  EXPECT_EQ(type(0, "\u65e5\u672c "), json_null());
  const auto lent = user.mapping();
  EXPECT_NE(lent, before);
  // The next action comes a while later, well within the time the codes are kept: the
  // scenario, not a wait for anything.
  run_main_loop(2s);
  EXPECT_EQ(type(0, "\u672c\u65e5"), json_null());
  EXPECT_EQ(user.mapping(), lent) << "the same symbols again: the same codes, no mapping change";
  EXPECT_TRUE(target->wait_for_text("\u65e5\u672c \u672c\u65e5", kLimit, kPump)) << target->text();

  EXPECT_TRUE(run_main_loop_until([&] { return user.mapping() == before; }, kBorrowedKeep + 3s))
      << "the codes are given back after their last use";
}

TEST_F(DeliveryDesktopTest, AThirdApplicationInFrontGetsNothing) {
  auto target = open_target();
  auto third = open_target({"--title", "Third"});
  record_target(target->pid());
  ASSERT_EQ(workspace_->frontmost_pid(), third->pid());

  EXPECT_EQ(type(0, "secret"), std::unexpected(std::string("focus_moved")));
  EXPECT_EQ(call("press_enter", "{}"), std::unexpected(std::string("focus_moved")));
  // A key sent anyway would have reached one of them before their answers.
  ASSERT_TRUE(caught_up(*target));
  ASSERT_TRUE(caught_up(*third));
  EXPECT_EQ(target->text(), "");
  EXPECT_EQ(third->text(), "");
  EXPECT_EQ(third->count("activate"), 0);
  EXPECT_TRUE(logged(fmt::format("focus moved: recorded {}, frontmost {}", debug_window(fronts_.at(target->pid())),
                                 debug_window(fronts_.at(third->pid())))));
}

TEST_F(DeliveryDesktopTest, BringsTheTargetBackWhenOurOwnWindowIsInFront) {
  auto target = open_target();
  record_target(target->pid());

  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(own), "Tervo settings");
  gtk_widget_show_all(own);
  bring_forward(static_cast<std::int32_t>(::getpid()));

  EXPECT_EQ(type(0, "back to you"), json_null());
  EXPECT_TRUE(target->wait_for_text("back to you", kLimit, kPump)) << target->text();
  EXPECT_EQ(workspace_->frontmost_pid(), target->pid());
  EXPECT_TRUE(logged(fmt::format("reactivating {} (window {:#x})", target->pid(), fronts_.at(target->pid()).window)));
  gtk_widget_destroy(own);
}

TEST_F(DeliveryDesktopTest, BringsBackTheWindowTheUserWasInWhenTheTargetHasSeveral) {
  auto target = open_target({"--second-window"});
  record_target(target->pid());
  // The field's window is the one in front, above the target's other window.
  EXPECT_EQ(type(0, "one "), json_null());
  ASSERT_TRUE(target->wait_for_text("one ", kLimit, kPump)) << target->text();

  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(own);
  bring_forward(static_cast<std::int32_t>(::getpid()));

  EXPECT_EQ(type(0, "two"), json_null());
  EXPECT_TRUE(target->wait_for_text("one two", kLimit, kPump)) << target->text();
  gtk_widget_destroy(own);
}

// Tk's windows name no process: the target is its window, and the keys go there only while
// that window has the focus.
class TkFocus : public DeliveryDesktopTest {
 protected:
  // Starts the Tk target and waits until its window is in front with the field focused.
  FocusedWindow open_tk(std::unique_ptr<testing::TkTarget>& tk) {
    tk = std::make_unique<testing::TkTarget>();
    EXPECT_TRUE(run_main_loop_until([&] { return tk->ready() && tk->field_focused(); }, 30s)) << "Tk never took the keys";
    std::optional<FocusedWindow> front;
    EXPECT_TRUE(run_main_loop_until(
        [&] {
          front = workspace_->frontmost();
          return front && workspace_->frontmost_class() == "Tk";
        },
        10s));
    EXPECT_TRUE(front && front->pid == std::nullopt) << "Tk's window names a process";
    return front.value_or(FocusedWindow{});
  }

  // Once this holds, every key sent before has reached the Tk field: keys reach the server in
  // the order they are sent, so a last one typed into the field shows after all of them.
  ::testing::AssertionResult tk_holds_after_a_last_key(testing::TkTarget& tk, const FocusedWindow& window,
                                                       const std::string& expected) {
    bring_window_forward(window.window);
    if (!run_main_loop_until([&] { return tk.field_focused(); }, kLimit)) {
      return ::testing::AssertionFailure() << "Tk's field never had the keys again";
    }
    record_window(window);
    if (type(0, "|") != json_null()) return ::testing::AssertionFailure() << "the last key was not typed";
    if (run_main_loop_until([&] { return tk.holds(expected + "|"); }, kLimit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Tk holds " << tk.text().value_or("(nothing)");
  }
};

TEST_F(TkFocus, AWindowWithoutAProcessIsTheTargetAndAnotherInFrontGetsNothing) {
  std::unique_ptr<testing::TkTarget> tk;
  const FocusedWindow window = open_tk(tk);
  record_window(window);
  EXPECT_EQ(type(0, "this"), json_null());
  ASSERT_TRUE(run_main_loop_until([&] { return tk->holds("this"); }, kLimit)) << tk->text().value_or("(nothing)");

  // The user moves to another window: the dictation's next words go nowhere.
  auto other = open_target({"--title", "Other"});
  EXPECT_EQ(type(0, " is the local"), std::unexpected(std::string("focus_moved")));
  EXPECT_EQ(call("paste_text", R"({"text":" pasted"})"), std::unexpected(std::string("focus_moved")));
  EXPECT_EQ(call("press_enter", "{}"), std::unexpected(std::string("focus_moved")));
  ASSERT_TRUE(caught_up(*other));
  EXPECT_EQ(other->text(), "");
  EXPECT_EQ(other->count("activate"), 0);
  EXPECT_TRUE(logged(fmt::format("focus moved: recorded None (window {:#x}), frontmost {}", window.window,
                                 debug_window(fronts_.at(other->pid())))));
  EXPECT_TRUE(tk_holds_after_a_last_key(*tk, window, "this"));
}

TEST_F(TkFocus, AWindowWithoutAProcessTakingTheFocusFromTheTargetGetsNothing) {
  auto target = open_target();
  record_target(target->pid());
  EXPECT_EQ(type(0, "this"), json_null());
  ASSERT_TRUE(target->wait_for_text("this", kLimit, kPump)) << target->text();

  std::unique_ptr<testing::TkTarget> tk;
  const FocusedWindow window = open_tk(tk);
  EXPECT_EQ(type(0, " is the local"), std::unexpected(std::string("focus_moved")));
  EXPECT_EQ(call("press_enter", "{}"), std::unexpected(std::string("focus_moved")));
  EXPECT_TRUE(logged(fmt::format("focus moved: recorded {}, frontmost None (window {:#x})",
                                 debug_window(fronts_.at(target->pid())), window.window)));
  EXPECT_TRUE(tk_holds_after_a_last_key(*tk, window, ""));
  ASSERT_TRUE(caught_up(*target));
  EXPECT_EQ(target->text(), "this");
}

TEST_F(TkFocus, ATargetWithoutAProcessIsBroughtBackWhenOurOwnWindowIsInFront) {
  std::unique_ptr<testing::TkTarget> tk;
  const FocusedWindow window = open_tk(tk);
  record_window(window);

  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(own), "Tervo settings");
  gtk_widget_show_all(own);
  bring_forward(static_cast<std::int32_t>(::getpid()));

  EXPECT_EQ(type(0, "back to you"), json_null());
  EXPECT_TRUE(run_main_loop_until([&] { return tk->holds("back to you"); }, kLimit)) << tk->text().value_or("(nothing)");
  EXPECT_EQ(workspace_->frontmost(), window);
  EXPECT_TRUE(logged(fmt::format("reactivating None (window {:#x})", window.window)));
  gtk_widget_destroy(own);
}

TEST_F(DeliveryDesktopTest, ActiveWindowHintNamingADestroyedWindowReadsAsNone) {
  Keyboard user;
  Display* display = user.display();
  const ::Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(display, gone);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  const unsigned long value = gone;
  XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(display, False);

  EXPECT_EQ(workspace_->frontmost(), std::nullopt);
  EXPECT_FALSE(workspace_->activate(gone)) << "a window that is gone";
  EXPECT_FALSE(workspace_->activate_process(999999)) << "no window of an unknown process";
  EXPECT_EQ(workspace_->own_pid(), ::getpid());
}

// The toolkit puts its own X error handler in place when it starts, which in the application
// is after the adapters have opened their connections.
TEST(X11Errors, ReachTheirTrapWhenTheToolkitStartedAfterTheConnectionWasOpened) {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto connection = x11::Connection::open();
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: run inside scripts/desktop-session";

  Display* display = connection->get();
  const ::Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(display, gone);
  x11::ErrorTrap trap(display);
  XMapWindow(display, gone);
  EXPECT_EQ(trap.sync(), BadWindow);
  EXPECT_EQ(trap.sync(), 0) << "each error is answered once";
}

TEST_F(DeliveryDesktopTest, ModifierStateCountsHeldKeysOnly) {
  Keyboard user;
  const std::pair<KeySym, std::uint32_t> keys[] = {
      {XK_Shift_L, kModifierShift}, {XK_Control_L, kModifierControl}, {XK_Alt_L, kModifierAlt}, {XK_Super_L, kModifierCommand}};
  for (const auto& [symbol, flag] : keys) {
    user.press(symbol, true);
    EXPECT_EQ(keyboard_->modifier_flags(), flag) << XKeysymToString(symbol);
    user.press(symbol, false);
    EXPECT_EQ(keyboard_->modifier_flags(), 0u) << XKeysymToString(symbol);
  }
  user.set_caps_lock(true);
  EXPECT_TRUE(user.caps_locked());
  EXPECT_EQ(keyboard_->modifier_flags(), 0u) << "a locked modifier is not a held one";
  user.set_caps_lock(false);
}

TEST_F(DeliveryDesktopTest, ReleasingTheSynthesiserLetsGoOfHeldKeys) {
  auto synth = keyboard_->create_synth();
  ASSERT_TRUE(synth) << synth.error();
  ASSERT_TRUE((*synth)->key_down(VirtualKey::Command));
  EXPECT_EQ(keyboard_->modifier_flags(), kModifierControl);
  synth->reset();
  EXPECT_EQ(keyboard_->modifier_flags(), 0u);
}

// Run by the test below as a process of its own: lends key codes, then ends the way a crash
// does, without exit handlers.
TEST(LentCodes, HelperTypesAndDies) {
  if (!std::getenv("TERVO_TYPE_AND_DIE")) GTEST_SKIP() << "a helper of LentCodes.LeftByACrashedRunAreClearedAtTheNextStart";
  auto keyboard = X11KeyboardInput::open();
  if (!keyboard) std::_Exit(2);
  auto synth = (*keyboard)->create_synth();
  if (!synth || !(*synth)->type_text("\u65e5\u672c\u8a9e \u0393\u03b5\u03b9\u03ac")) std::_Exit(3);
  std::_Exit(0);
}

TEST(LentCodes, LeftByACrashedRunAreClearedAtTheNextStart) {
  Keyboard user;
  const auto before = user.mapping();
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string command =
      "TERVO_TYPE_AND_DIE=1 '" + self + "' --gtest_filter=LentCodes.HelperTypesAndDies >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_NE(user.mapping(), before) << "the helper left its codes bound";

  // Another run alive keeps its own codes.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto keyboard = X11KeyboardInput::open();
  ASSERT_TRUE(keyboard) << keyboard.error();
  EXPECT_EQ(user.mapping(), before) << "the next start cleared what the record names";
  auto synth = (*keyboard)->create_synth();
  ASSERT_TRUE(synth);
  ASSERT_TRUE((*synth)->type_text("\u00e6\u00f8"));
  synth->reset();
  const auto lent = user.mapping();
  auto second = X11KeyboardInput::open();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(user.mapping(), lent) << "a second input leaves the first one's codes alone";
  second->reset();
  EXPECT_EQ(user.mapping(), lent);
  keyboard->reset();
  EXPECT_EQ(user.mapping(), before);
}

}  // namespace
}  // namespace tervo
