/*
 * Checks how changed text is planned for typing and how paste keys are chosen. plan_text_edit
 * takes the text before and after in NFC and keeps their common start. It returns the clusters to
 * erase from the end, one code-point count per grapheme cluster, plus the text to type after them.
 * A change anywhere inside a cluster erases and retypes that whole cluster. normalize_nfc and
 * first_code_points are checked on their own, and target_keys maps an optional window class to
 * paste keys and a flag.
 */
#include "delivery/text_edit.h"

#include <gtest/gtest.h>

#include "delivery/target_keys.h"

namespace tervo {
namespace {

using Sizes = std::vector<std::size_t>;

TEST(TextEdit, AChangeInsideAClusterErasesAndRetypesTheWholeCluster) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    // Erased counts come last cluster first, then the text to type: "hello world" to "hello word"
    // keeps "wor", erases "d" then "l" as {1, 1} and types "d".
    TextEdit edit;
  };
  const std::string man = "\U0001F468", woman = "\U0001F469", girl = "\U0001F467", boy = "\U0001F466";
  const std::string zwj = "\u200D";
  // The family sequence is one cluster of five code points, man ZWJ woman ZWJ girl, so changing
  // its last member erases {5}. Appending a second flag erases nothing, because the first flag's
  // pair is left whole.
  const Case cases[] = {
      {"appended words", "hello", "hello world", {{}, " world"}},
      {"revised ending", "hello world", "hello word", {{1, 1}, "d"}},
      {"everything new", "abc", "xyz", {{1, 1, 1}, "xyz"}},
      {"emoji sequence grows", "a" + man, "a" + man + zwj + woman, {{1}, man + zwj + woman}},
      {"last member of a sequence changes", "a" + man + zwj + woman + zwj + girl, "a" + man + zwj + woman + zwj + boy,
       {{5}, man + zwj + woman + zwj + boy}},
      {"skin tone added", "ok \U0001F44D", "ok \U0001F44D\U0001F3FD", {{1}, "\U0001F44D\U0001F3FD"}},
      {"flag changes its second letter", "go \U0001F1E9\U0001F1EA", "go \U0001F1E9\U0001F1F0",
       {{2}, "\U0001F1E9\U0001F1F0"}},
      {"second flag after the first", "\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7",
       {{}, "\U0001F1EB\U0001F1F7"}},
      {"combining mark composes with its letter", "cafe", "cafe\u0301", {{1}, "\u00e9"}},
      {"mark with no composed form", "x", "x\u0302", {{1}, "x\u0302"}},
      {"mark replaced under a letter that has no composed form", "ax\u0302", "ax\u030C", {{2}, "x\u030C"}},
      {"Devanagari vowel sign", "\u0915", "\u0915\u093F", {{1}, "\u0915\u093F"}},
      {"Hangul jamo compose into a syllable", "\u1100", "\u1100\u1161", {{1}, "\uAC00"}},
      {"a final consonant joins the syllable", "\uAC00", "\uAC00\u11A8", {{1}, "\uAC01"}},
      {"the same text in another normal form is no change", "\u00e9t\u00e9", "e\u0301te\u0301", {{}, ""}},
      {"line breaks are typed as spaces, never as one CR LF cluster", "a  ", "a b", {{1}, "b"}},
      {"nothing before", "", "\u00e9", {{}, "\u00e9"}},
      {"all erased", "a\U0001F1E9\U0001F1EA", "", {{2, 1}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_text_edit(c.before, c.after), c.edit);
  }
}

TEST(TextEdit, NormalFormAndCodePointPrefixes) {
  EXPECT_EQ(normalize_nfc("e\u0301 \u1100\u1161 \u212B"), "\u00e9 \uAC00 \u00C5");
  // An invalid UTF-8 byte becomes U+FFFD instead of failing the whole text.
  EXPECT_EQ(normalize_nfc("bad \xff end"), "bad \uFFFD end");
  // Counts code points, not bytes: the three taken here span 1, 2 and 4 bytes. A count past the
  // end gives the whole text, and zero gives an empty one.
  EXPECT_EQ(first_code_points("h\u00e9\U0001F600x", 3), "h\u00e9\U0001F600");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(first_code_points("ab", 0), "");
}

TEST(TargetKeys, TerminalsAreKnownByTheirWindowClass) {
  struct Case {
    std::optional<std::string> window_class;
    TargetKeys keys;
  };
  // The whole class name must match, so "XTermish" gets the same default as no class at all. The
  // flag is set for every terminal listed and for Tk.
  const Case cases[] = {
      {std::nullopt, {PasteKeys::CommandV, false}},
      {"Chromium", {PasteKeys::CommandV, false}},
      {"Gedit", {PasteKeys::CommandV, false}},
      {"XTerm", {PasteKeys::ShiftHelp, true}},
      {"UXTerm", {PasteKeys::ShiftHelp, true}},
      {"URxvt", {PasteKeys::ShiftHelp, true}},
      {"Sakura", {PasteKeys::CommandShiftV, true}},
      {"Gnome-terminal", {PasteKeys::CommandShiftV, true}},
      {"kitty", {PasteKeys::CommandShiftV, true}},
      {"Alacritty", {PasteKeys::CommandShiftV, true}},
      {"konsole", {PasteKeys::CommandShiftV, true}},
      {"Tk", {PasteKeys::CommandV, true}},
      {"XTermish", {PasteKeys::CommandV, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_class.value_or("none"));
    EXPECT_EQ(target_keys(c.window_class), c.keys);
  }
}

}  // namespace
}  // namespace tervo
