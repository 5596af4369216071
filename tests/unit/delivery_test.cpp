/*
 * Tests delivering text into the focused window: the focus guard, the wait for released modifiers,
 * sanitising and labels, typing with erasing, pressing Enter, pasting through a pasteboard, and
 * the commands that wrap these. The blocking functions take a FakeClock, so waits cost no real
 * time and every sleep is recorded for comparison. The keyboard, workspace and pasteboard fakes in
 * TestApp record actions as strings such as "click 51" or "down 55". Command tests go through
 * dispatch_command and need an AppState registered first. Most tests check both what was sent and
 * what was logged.
 */
#include "delivery/delivery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "commands/table.h"
#include "delivery/input_synth.h"
#include "log_capture.h"
#include "test_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tervo {
namespace {

using Strings = std::vector<std::string>;

// Time that passes only when the code sleeps; every sleep is recorded.
class FakeClock : public DeliveryClock {
 public:
  // now() moves only inside sleep_for, so a deadline is reached only through the code's own
  // sleeps.
  std::chrono::steady_clock::time_point now() override { return current; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    // Recorded in whole milliseconds; duration_cast truncates, so a sub-millisecond sleep is
    // recorded as 0 ms.
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    current += duration;
  }
  std::chrono::steady_clock::time_point current{};
  std::vector<std::chrono::milliseconds> sleeps;
};

class DeliveryTest : public ::testing::Test {
 protected:
  // The text of each log line, without its time stamp.
  Strings log_lines() const { return log_.lines(); }

  // Makes a fresh AppState with default settings, no settings path and an empty shortcut. It hands
  // shared ownership to the context and returns a reference that stays valid while the context
  // holds it.
  AppState& register_state() {
    auto state = std::make_shared<AppState>(SettingsStore(std::nullopt, Settings{}), ParsedShortcut{});
    app_.context.manage_state(state);
    return *state;
  }

  // Dispatches a command and waits for its answer from the runtime.
  CommandResult call(std::string name, std::string args) {
    // The reply arrives through the callback, so a promise carries it back; the test waits up to
    // 10 s for it before reporting a failure.
    std::promise<CommandResult> answered;
    CommandCall c{std::move(name), std::move(args), nullptr,
                  [&](CommandResult r) { answered.set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(app_.context, c));
    auto answer = answered.get_future();
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
    return answer.get();
  }

  Strings actions() {
    // The keyboard fake's action list is read under its mutex, because commands run on the
    // runtime; a copy is returned.
    std::lock_guard lock(app_.keyboard.mutex);
    return app_.keyboard.actions;
  }

  testing::TestApp app_;
  FakeClock clock_;
  testing::LogCapture log_;
};

TEST_F(DeliveryTest, FocusGuardFollowsItsTableRowByRow) {
  // Stands for this program's own process id, which each row sets on the workspace fake.
  constexpr std::int32_t kOwn = 4242;
  // Windows with their processes; Tk's and many older clients' windows name none.
  const FocusedWindow target{0x700, 7};
  const FocusedWindow targets_other{0x701, 7};
  const FocusedWindow third{0x900, 9};
  const FocusedWindow own{0x4200, kOwn};
  const FocusedWindow own_other{0x4201, kOwn};
  const FocusedWindow tk{0x710, std::nullopt};
  const FocusedWindow other_tk{0x910, std::nullopt};
  struct Row {
    const char* name;
    std::optional<FocusedWindow> target;
    std::optional<FocusedWindow> frontmost;
    bool activation_succeeds;
    InputResult expected;
    std::vector<WindowId> activated;
    std::vector<std::chrono::milliseconds> sleeps;
    Strings log;
  };
  // The error that every refusing row expects; rows with {} expect success.
  const std::unexpected<std::string> moved(std::string("focus_moved"));
  // Columns: recorded target, window in front, whether reactivation works, result, windows
  // activated, sleeps and log lines. Only our own window in front causes the target to be
  // reactivated, followed by a 180 ms sleep; if reactivation fails, there is no sleep and the
  // result is focus_moved. Every other mismatch is refused and logged, including another window of
  // the same process and two windows with no process. With no recorded target, the guard passes
  // even with a third window in front.
  const Row rows[] = {
      {"no target", std::nullopt, third, true, {}, {}, {}, {}},
      {"target in front", target, target, true, {}, {}, {}, {}},
      {"target without a process in front", tk, tk, true, {}, {}, {}, {}},
      {"dictating into our own window", own, own, true, {}, {}, {}, {}},
      {"own window in front, target reactivated", target, own, true, {}, {0x700}, {180ms},
       {"reactivating 7 (window 0x700)"}},
      {"own window in front, target without a process reactivated", tk, own, true, {}, {0x710}, {180ms},
       {"reactivating None (window 0x710)"}},
      {"own window in front, target gone", target, own, false, moved, {0x700}, {}, {"reactivating 7 (window 0x700)"}},
      {"nothing in front", target, std::nullopt, true, moved, {}, {},
       {"focus moved: recorded Some(7) (window 0x700), frontmost None (no window)"}},
      {"third application in front", target, third, true, moved, {}, {},
       {"focus moved: recorded Some(7) (window 0x700), frontmost Some(9) (window 0x900)"}},
      {"target with a process, a window without one in front", target, other_tk, true, moved, {}, {},
       {"focus moved: recorded Some(7) (window 0x700), frontmost None (window 0x910)"}},
      {"target without a process, another such window in front", tk, other_tk, true, moved, {}, {},
       {"focus moved: recorded None (window 0x710), frontmost None (window 0x910)"}},
      {"target without a process, a window with one in front", tk, third, true, moved, {}, {},
       {"focus moved: recorded None (window 0x710), frontmost Some(9) (window 0x900)"}},
      {"another window of the target's process in front", target, targets_other, true, moved, {}, {},
       {"focus moved: recorded Some(7) (window 0x700), frontmost Some(7) (window 0x701)"}},
      {"target is this application, another in front", own, third, true, moved, {}, {},
       {"focus moved: recorded Some(4242) (window 0x4200), frontmost Some(9) (window 0x900)"}},
      {"target is our own window, another of ours in front", own, own_other, true, moved, {}, {},
       {"focus moved: recorded Some(4242) (window 0x4200), frontmost Some(4242) (window 0x4201)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log file is removed so that each row sees only its own lines.
    fs::remove(log_.path());
    app_.workspace.front = row.frontmost;
    app_.workspace.own = kOwn;
    app_.workspace.activation_succeeds = row.activation_succeeds;
    app_.workspace.activated.clear();
    // A fresh clock for each row, so sleeps from earlier rows don't add up.
    FakeClock clock;

    EXPECT_EQ(ensure_target_focus(app_.context, row.target, clock), row.expected);
    EXPECT_EQ(app_.workspace.activated, row.activated);
    EXPECT_EQ(clock.sleeps, row.sleeps);
    EXPECT_EQ(log_lines(), row.log);
  }
}

TEST_F(DeliveryTest, ModifierWaitPollsEvery15MsUntilReleasedOrForAtMostOneAndAHalfSeconds) {
  // One reading per poll: two held readings, then 0, give two 15 ms sleeps.
  app_.keyboard.modifier_readings = {kModifierShift, kModifierCommand | kModifierAlt, 0};
  wait_modifiers_released(app_.context, clock_);
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{15ms, 15ms}));

  // Bits outside the four modifiers (Caps Lock's 0x10000) hold nothing up.
  app_.keyboard.modifier_readings = {0x10000};
  clock_.sleeps.clear();
  wait_modifiers_released(app_.context, clock_);
  EXPECT_TRUE(clock_.sleeps.empty());

  // Held throughout: gives up at the deadline and lets the action go on.
  app_.keyboard.modifier_readings = {kModifierControl};
  clock_.sleeps.clear();
  const auto start = clock_.now();
  wait_modifiers_released(app_.context, clock_);
  // The single held reading keeps answering, so the wait ends after 100 sleeps of 15 ms = 1500 ms.
  EXPECT_EQ(clock_.now() - start, 1500ms);
  EXPECT_EQ(clock_.sleeps.size(), 100u);

  // A key still down after the modifiers (the shortcut's own key) holds the action back too.
  app_.keyboard.modifier_readings = {kModifierAlt, 0};
  // The modifiers free up after the first reading, but the key readings stay held, so there are
  // four sleeps in all.
  app_.keyboard.key_held_readings = {true, true, true, false};
  clock_.sleeps.clear();
  wait_modifiers_released(app_.context, clock_);
  EXPECT_EQ(clock_.sleeps.size(), 4u);
}

TEST(DeliveryText, ControlCharactersBecomeSpacesAndEverythingElseStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each ASCII control (including NUL and DEL) and each C1 control U+0080–U+009F becomes one
  // space, so CRLF becomes two spaces. The explicit length 7 keeps the embedded NUL. No-break
  // space, accented letters, CJK, emoji and dashes pass through unchanged.
  const Case cases[] = {
      {"line\nbreak\ttab\r\n", "line break tab  "},
      {std::string("nul\0end", 7), "nul end"},
      {"del\x7f", "del "},
      {"c1 \u0080 \u0085 \u009f", "c1      "},
      {"kept \u00a0\u00e9 \u65e5\u672c \U0001F600 \u2014", "kept \u00a0\u00e9 \u65e5\u672c \U0001F600 \u2014"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_typed_text(c.in), c.out) << c.in;
}

TEST(DeliveryText, LabelsCountCodePointsAndResultsUseDebugNotation) {
  // Counts code points, not bytes: h, é, l, l, o, space and the emoji make 7. The labels count the
  // raw text, so newlines count too.
  EXPECT_EQ(type_label("h\u00e9llo \U0001F600", 3), "type 7 chars, erase 3");
  EXPECT_EQ(type_label("a\nb", 0), "type 3 chars, erase 0");
  EXPECT_EQ(paste_label("\n\n\u65e5\u672c"), "paste 4 chars");
  EXPECT_EQ(press_enter_label(), "press enter");

  // Success prints as Ok(()). An error prints as Err with the message quoted, and any quotes,
  // backslashes and newlines inside it are escaped.
  EXPECT_EQ(debug_result({}), "Ok(())");
  EXPECT_EQ(debug_result(std::unexpected(std::string("focus_moved"))), "Err(\"focus_moved\")");
  EXPECT_EQ(debug_result(std::unexpected(std::string("say \"no\"\\\n"))), "Err(\"say \\\"no\\\"\\\\\\n\")");
  EXPECT_EQ(debug_pid(1234), "Some(1234)");
  EXPECT_EQ(debug_pid(std::nullopt), "None");
}

TEST_F(DeliveryTest, WithoutARecordTypingErasesCodePointsThenTypesTheSanitisedTextWhole) {
  std::optional<std::string> unknown;
  // With no record of typed text, an erase of 3 becomes three "click 51" actions, and the whole
  // sanitised text is then sent in one action. The record stays unset.
  EXPECT_TRUE(type_text_blocking(app_.context, std::nullopt, 3, "h\u00e9\n\tx", unknown, clock_));
  EXPECT_EQ(actions(), (Strings{"click 51", "click 51", "click 51", "text h\u00e9  x", "release"}));
  EXPECT_EQ(unknown, std::nullopt);

  // Nothing to erase or type: only the checks and a synthesiser.
  app_.keyboard.actions.clear();
  // Even with nothing to do, a synthesiser is created and released, so the count reaches 2.
  EXPECT_TRUE(type_text_blocking(app_.context, std::nullopt, 0, "", unknown, clock_));
  EXPECT_EQ(actions(), (Strings{"release"}));
  EXPECT_EQ(app_.keyboard.created, 2);

  // Typed in normal form C even so.
  app_.keyboard.actions.clear();
  // An "e" followed by a combining acute is composed into the single precomposed é before it is
  // sent.
  EXPECT_TRUE(type_text_blocking(app_.context, std::nullopt, 0, "e\u0301", unknown, clock_));
  EXPECT_EQ(actions(), (Strings{"text \u00e9", "release"}));
}

TEST_F(DeliveryTest, TypingErasesWholeClustersTheWayTheTargetDeletesThem) {
  struct Case {
    const char* name;
    std::optional<std::string> window_class;
    std::string typed;
    std::uint64_t erase;
    std::string text;
    Strings keys;
    std::string after;
  };
  // Two family emoji built with zero-width joiners; they differ only in the last code point.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string family_son = "\U0001F468\u200D\U0001F469\u200D\U0001F466";
  // With a record, erasing works on what was typed. In a plain field, the whole cluster is removed
  // by moving before it and deleting forward ("click 123", "click 117"), then retyped with its new
  // ending. For the terminal class, one "click 51" goes per code point, five for the family. A
  // combining mark takes back the preceding letter and resends it composed. The record ends up
  // holding the full resulting text.
  const Case cases[] = {
      {"plain letters: Backspace each", std::nullopt, "hello", 2, "p", {"click 51", "click 51", "text p"}, "help"},
      {"emoji sequence in a text field: before it, then delete forward", std::nullopt, "a" + family, 1,
       "\U0001F466", {"click 123", "click 117", "text " + family_son}, "a" + family_son},
      {"the same in a terminal: one Backspace per code point", "XTerm", "a" + family, 1, "\U0001F466",
       {"click 51", "click 51", "click 51", "click 51", "click 51", "text " + family_son}, "a" + family_son},
      {"a mark joining the last letter: the letter goes and comes back composed", "Chromium", "cafe", 0,
       "\u0301", {"click 51", "text \u00e9"}, "cafe\u0301"},
      {"erasing the mark of a composed letter", std::nullopt, "cafe\u0301", 1, "", {"click 51", "text e"}, "cafe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.workspace.window_class = c.window_class;
    app_.keyboard.actions.clear();
    std::optional<std::string> typed = c.typed;
    EXPECT_TRUE(type_text_blocking(app_.context, std::nullopt, c.erase, c.text, typed, clock_));
    Strings keys = c.keys;
    keys.push_back("release");
    EXPECT_EQ(actions(), keys);
    EXPECT_EQ(typed, c.after);
  }
}

// A record of 2 code points cannot cover an erase of 3, so plain backspaces are sent and the
// record is dropped.
TEST_F(DeliveryTest, ARecordTooShortForTheEraseIsDroppedAndAFailedKeyForgetsIt) {
  std::optional<std::string> typed = "ab";
  EXPECT_TRUE(type_text_blocking(app_.context, std::nullopt, 3, "x", typed, clock_));
  EXPECT_EQ(actions(), (Strings{"click 51", "click 51", "click 51", "text x", "release"}));
  EXPECT_EQ(typed, std::nullopt);

  app_.keyboard.actions.clear();
  app_.keyboard.failures["text y"] = "text refused";
  typed = "ab";
  // When the text action fails, the function returns false and the record is cleared.
  EXPECT_FALSE(type_text_blocking(app_.context, std::nullopt, 0, "y", typed, clock_));
  EXPECT_EQ(typed, std::nullopt);

  // Nothing sent at all: the record stays.
  app_.workspace.put_in_front(0x900, 9);
  typed = "ab";
  // Focus moved before any key was sent, so the call fails and the "ab" record is kept.
  EXPECT_FALSE(type_text_blocking(app_.context, FocusedWindow{0x700, 7}, 1, "c", typed, clock_));
  EXPECT_EQ(typed, "ab");
}

TEST_F(DeliveryTest, AFailedBackspaceStopsBeforeTheText) {
  std::optional<std::string> typed = "abc";
  app_.keyboard.failures["click 51"] = "key refused";
  // The first backspace fails, so the remaining backspaces and the text are skipped, but the
  // synthesiser is still released.
  EXPECT_EQ(type_text_blocking(app_.context, std::nullopt, 3, "ab", typed, clock_),
            std::unexpected(std::string("key refused")));
  EXPECT_EQ(actions(), (Strings{"click 51", "release"}));

  app_.keyboard.failures = {{"text ab", "text refused"}};
  app_.keyboard.actions.clear();
  typed = "abc";
  // With the backspace succeeding, the text failure is returned, and the synthesiser is still
  // released.
  EXPECT_EQ(type_text_blocking(app_.context, std::nullopt, 1, "ab", typed, clock_),
            std::unexpected(std::string("text refused")));
  EXPECT_EQ(actions(), (Strings{"click 51", "text ab", "release"}));
}

TEST_F(DeliveryTest, NoSynthesiserMeansNoKeysAndTheReasonAsError) {
  // A creation failure is reported as "input_unavailable:" plus the reason, for both typing and
  // Enter.
  app_.keyboard.create_failure = "no XTest";
  std::optional<std::string> typed = "a";
  EXPECT_EQ(type_text_blocking(app_.context, std::nullopt, 1, "ab", typed, clock_),
            std::unexpected(std::string("input_unavailable:no XTest")));
  EXPECT_EQ(press_enter_blocking(app_.context, std::nullopt, clock_),
            std::unexpected(std::string("input_unavailable:no XTest")));

  app_.keyboard.create_failure.reset();
  // Without the typing permission, the same prefix carries the fixed no-permission reason, and no
  // keys are sent.
  app_.typing.trusted = false;
  EXPECT_EQ(press_enter_blocking(app_.context, std::nullopt, clock_),
            std::unexpected(std::string("input_unavailable:") + std::string(kNoTypingPermissionReason)));
  EXPECT_TRUE(actions().empty());
}

TEST_F(DeliveryTest, EveryActionChecksFocusFirstAndTouchesNothingWhenItMoved) {
  // The target names no process, and neither does the window in front.
  app_.workspace.put_in_front(0x910, std::nullopt);
  app_.pasteboard.text = "previous";
  const InputResult moved = std::unexpected(std::string("focus_moved"));
  const FocusedWindow target{0x710, std::nullopt};
  std::optional<std::string> typed = "a";
  // Each of the three actions returns focus_moved before making a synthesiser, writing a
  // pasteboard or sleeping.
  EXPECT_EQ(type_text_blocking(app_.context, target, 1, "a", typed, clock_), moved);
  EXPECT_EQ(paste_text_blocking(app_.context, target, "a", clock_), moved);
  EXPECT_EQ(press_enter_blocking(app_.context, target, clock_), moved);
  EXPECT_EQ(app_.keyboard.created, 0);
  EXPECT_TRUE(app_.pasteboard.writes.empty());
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(DeliveryTest, EnterWaitsForModifiersThenClicksReturn) {
  // One held reading, then a release: a single 15 ms sleep, then the one click.
  app_.keyboard.modifier_readings = {kModifierShift, 0};
  EXPECT_TRUE(press_enter_blocking(app_.context, std::nullopt, clock_));
  EXPECT_EQ(actions(), (Strings{"click 36", "release"}));
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{15ms}));
}

TEST_F(DeliveryTest, PastePressesCommandVAndPutsThePreviousTextBack) {
  app_.pasteboard.text = "previous";
  EXPECT_TRUE(paste_text_blocking(app_.context, std::nullopt, "\n\nline one\nline two", clock_));
  // One key is held down around a click. The pasteboard gets the new text and then the saved text
  // back, with sleeps of 40 ms and then 400 ms.
  EXPECT_EQ(actions(), (Strings{"down 55", "click 9", "up 55", "release"}));
  EXPECT_EQ(app_.pasteboard.writes, (Strings{"\n\nline one\nline two", "previous"}));
  EXPECT_EQ(app_.pasteboard.text, "previous");
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{40ms, 400ms}));
}

TEST_F(DeliveryTest, PasteUsesTheShortcutAndTheSelectionTheTargetPastesWith) {
  struct Case {
    std::optional<std::string> window_class;
    Strings keys;
    bool selection;
  };
  // No class and the first named class use the two-key chord, and the next two classes add a
  // second held key. The last class uses a different chord and writes the selection instead of the
  // pasteboard.
  const Case cases[] = {
      {std::nullopt, {"down 55", "click 9", "up 55"}, false},
      {"Chromium", {"down 55", "click 9", "up 55"}, false},
      {"Sakura", {"down 55", "down 56", "click 9", "up 56", "up 55"}, false},
      {"Gnome-terminal", {"down 55", "down 56", "click 9", "up 56", "up 55"}, false},
      {"XTerm", {"down 56", "click 114", "up 56"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_class.value_or("none"));
    app_.workspace.window_class = c.window_class;
    app_.keyboard.actions.clear();
    // Both boards are reset for every case, so the unused one can be shown to have no writes.
    for (auto* board : {&app_.pasteboard, &app_.selection}) {
      board->text = "previous";
      board->writes.clear();
      board->waits.clear();
    }
    EXPECT_TRUE(paste_text_blocking(app_.context, std::nullopt, "english", clock_));
    Strings keys = c.keys;
    keys.push_back("release");
    EXPECT_EQ(actions(), keys);
    testing::FakePasteboard& used = c.selection ? app_.selection : app_.pasteboard;
    testing::FakePasteboard& untouched = c.selection ? app_.pasteboard : app_.selection;
    EXPECT_EQ(used.writes, (Strings{"english", "previous"}));
    EXPECT_TRUE(untouched.writes.empty());
    // Once the 400 ms are over, the rest of five seconds for the target to ask.
    EXPECT_EQ(used.waits, (std::vector<std::chrono::milliseconds>{4600ms}));
  }
}

TEST_F(DeliveryTest, PasteRestoresThePreviousTextOnlyOnceAskedAndFailsWhenNobodyAsked) {
  app_.pasteboard.text = "previous";
  app_.pasteboard.requests = 2;  // a clipboard manager read the new text before the keys
  EXPECT_TRUE(paste_text_blocking(app_.context, std::nullopt, "english", clock_));
  // A single wait happened, and it recorded the two requests made before the keys.
  EXPECT_EQ(app_.pasteboard.seen_counts, (std::vector<std::uint64_t>{2}));

  // If no request comes within the wait, the saved text is still written back, but the paste fails
  // with kPasteNotTaken.
  app_.pasteboard.answer = PasteboardRequest::TimedOut;
  app_.pasteboard.writes.clear();
  EXPECT_EQ(paste_text_blocking(app_.context, std::nullopt, "english", clock_),
            std::unexpected(std::string(kPasteNotTaken)));
  EXPECT_EQ(app_.pasteboard.writes, (Strings{"english", "previous"}));

  // Someone copied something meanwhile: theirs stays.
  app_.pasteboard.answer = PasteboardRequest::Replaced;
  app_.pasteboard.writes.clear();
  EXPECT_TRUE(paste_text_blocking(app_.context, std::nullopt, "english", clock_));
  // When the pasteboard was replaced meanwhile, nothing is written back and the paste still
  // succeeds.
  EXPECT_EQ(app_.pasteboard.writes, (Strings{"english"}));
}

TEST_F(DeliveryTest, PasteWithNoTextSavedLeavesThePastedTextOnThePasteboard) {
  // With no saved text there is nothing to restore, so only the pasted text is written, and it
  // stays.
  app_.pasteboard.text.reset();
  EXPECT_TRUE(paste_text_blocking(app_.context, std::nullopt, "english", clock_));
  EXPECT_EQ(app_.pasteboard.writes, (Strings{"english"}));
  EXPECT_EQ(app_.pasteboard.text, "english");
}

TEST_F(DeliveryTest, PasteFailsWithoutAUsablePasteboardBeforeAnyKey) {
  // An unavailable pasteboard fails with clipboard_unavailable before any write.
  app_.pasteboard.is_available = false;
  EXPECT_EQ(paste_text_blocking(app_.context, std::nullopt, "x", clock_),
            std::unexpected(std::string("clipboard_unavailable")));
  EXPECT_TRUE(app_.pasteboard.writes.empty());

  // A refused write: nothing is written back, the saved text is gone.
  app_.pasteboard.is_available = true;
  app_.pasteboard.refuse_writes = true;
  app_.pasteboard.text = "previous";
  EXPECT_EQ(paste_text_blocking(app_.context, std::nullopt, "x", clock_),
            std::unexpected(std::string("clipboard_unavailable")));
  EXPECT_EQ(app_.pasteboard.writes, (Strings{"x"}));
  // The refused write stops the paste before any synthesiser or sleep.
  EXPECT_EQ(app_.keyboard.created, 0);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(DeliveryTest, PasteErrorsTakeCommandPressThenReleaseThenClick) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> failures;
    std::string expected;
    Strings keys;
  };
  // A failed press returns its error at once, with no click and no key release. After a failed
  // click the release is still tried, and a release error wins over the click's error.
  const Case cases[] = {
      {"press fails: no click, no release",
       {{"down 55", "press"}, {"click 9", "click"}, {"up 55", "release"}},
       "press",
       {"down 55", "release"}},
      {"release beats click", {{"click 9", "click"}, {"up 55", "up"}}, "up", {"down 55", "click 9", "up 55", "release"}},
      {"click fails, Command still released", {{"click 9", "click"}}, "click",
       {"down 55", "click 9", "up 55", "release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.keyboard.failures = c.failures;
    app_.keyboard.actions.clear();
    app_.pasteboard.text = "previous";
    app_.pasteboard.writes.clear();
    clock_.sleeps.clear();
    EXPECT_EQ(paste_text_blocking(app_.context, std::nullopt, "x", clock_), std::unexpected(c.expected));
    EXPECT_EQ(actions(), c.keys);
    // The pasteboard is put back whatever happened to the keys.
    EXPECT_EQ(app_.pasteboard.writes, (Strings{"x", "previous"}));
    EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{40ms, 400ms}));
  }

  // No synthesiser: no keys, but the wait and the restore still happen.
  app_.keyboard.failures.clear();
  app_.keyboard.actions.clear();
  // Without a synthesiser, the sleeps and the restore still run, and the creation error is
  // returned.
  app_.keyboard.create_failure = "no XTest";
  app_.pasteboard.writes.clear();
  clock_.sleeps.clear();
  EXPECT_EQ(paste_text_blocking(app_.context, std::nullopt, "x", clock_),
            std::unexpected(std::string("input_unavailable:no XTest")));
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(app_.pasteboard.writes, (Strings{"x", "previous"}));
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{40ms, 400ms}));
}

TEST_F(DeliveryTest, CommandsRefuseWithoutTheTypingPermissionAndTouchNothing) {
  register_state();
  app_.typing.trusted = false;
  app_.pasteboard.text = "previous";
  // Each command answers "accessibility" and logs its action label with the refusal. The
  // permission is never prompted for, and no keyboard or pasteboard is touched.
  EXPECT_EQ(call("type_text", R"({"erase":2,"text":"hello"})"), std::unexpected(std::string("accessibility")));
  EXPECT_EQ(call("paste_text", R"({"text":"\n\nhi"})"), std::unexpected(std::string("accessibility")));
  EXPECT_EQ(call("press_enter", "{}"), std::unexpected(std::string("accessibility")));

  EXPECT_EQ(log_lines(), (Strings{"type 5 chars, erase 2: refused, accessibility not granted",
                                  "paste 4 chars: refused, accessibility not granted",
                                  "press enter: refused, accessibility not granted"}));
  EXPECT_EQ(app_.keyboard.created, 0);
  EXPECT_EQ(app_.typing.prompts, 0);
  EXPECT_TRUE(app_.pasteboard.writes.empty());
}

TEST_F(DeliveryTest, CommandsAnswerNullOrTheErrorAndLogTheResult) {
  AppState& state = register_state();
  // The recorded target matches the window in front, so typing and Enter pass the guard.
  state.target.with([](auto& target) { target = FocusedWindow{0x700, 7}; });
  app_.workspace.put_in_front(0x700, 7);

  EXPECT_EQ(call("type_text", R"({"erase":1,"text":"h\u00e9\nx"})"), json_null());
  EXPECT_EQ(call("press_enter", "{}"), json_null());
  // Sanitising turns the newline into a space, and each action releases its own synthesiser.
  EXPECT_EQ(actions(), (Strings{"click 51", "text h\u00e9 x", "release", "click 36", "release"}));

  app_.workspace.put_in_front(0x900, 9);
  // With another window in front, the paste fails; the guard's log line comes before the command's
  // result line.
  EXPECT_EQ(call("paste_text", R"({"text":"x"})"), std::unexpected(std::string("focus_moved")));

  EXPECT_EQ(log_lines(), (Strings{"type 4 chars, erase 1: Ok(())", "press enter: Ok(())",
                                  "focus moved: recorded Some(7) (window 0x700), frontmost Some(9) (window 0x900)",
                                  "paste 1 chars: Err(\"focus_moved\")"}));
}

TEST_F(DeliveryTest, TypeTextKeepsWhatEachDictationTypedAndStartsAfreshWithTheNext) {
  AppState& state = register_state();
  // Successive type_text calls in one dictation extend the record, so the lone mark arrives as a
  // rewrite of the last letter.
  EXPECT_EQ(call("type_text", R"({"erase":0,"text":"cafe"})"), json_null());
  EXPECT_EQ(call("type_text", R"({"erase":0,"text":"\u0301"})"), json_null());
  EXPECT_EQ(state.typed_text.snapshot().text, "cafe\u0301");

  // A new dictation: what stands before the cursor is not ours to rewrite.
  state.typed_text.with([](TypedText& typed) {
    ++typed.dictation;
    typed.text = std::string();
  });
  // After the record is emptied under a new dictation number, the lone mark is sent as it is, with
  // no backspace.
  EXPECT_EQ(call("type_text", R"({"erase":0,"text":"\u0301"})"), json_null());
  EXPECT_EQ(actions(), (Strings{"text cafe", "release", "click 51", "text \u00e9", "release", "text \u0301", "release"}));
}

TEST_F(DeliveryTest, CommandsReadTheStateThenTheirArguments) {
  // Without registered state, the command fails with state_error before any argument is read.
  // After registering, a missing key and wrong types produce these exact messages, and neither a
  // synthesiser nor a log file appears.
  EXPECT_EQ(call("press_enter", "{}"), std::unexpected(state_error("press_enter")));
  register_state();
  EXPECT_EQ(call("type_text", R"({"text":"hello"})"),
            std::unexpected(std::string("command type_text missing required key erase")));
  EXPECT_EQ(call("type_text", R"({"erase":-1,"text":"hello"})"),
            std::unexpected(std::string(
                "invalid args `erase` for command `type_text`: expected an unsigned 64-bit integer, found the integer -1")));
  EXPECT_EQ(call("paste_text", R"({"text":5})"),
            std::unexpected(std::string("invalid args `text` for command `paste_text`: expected a string, found the "
                                        "integer 5")));
  EXPECT_EQ(app_.keyboard.created, 0);
  EXPECT_FALSE(fs::exists(log_.path()));
}

}  // namespace
}  // namespace tervo
