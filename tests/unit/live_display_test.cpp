/*
 * Checks the live display code. `apply_display_update` applies a service's edit to one channel's
 * text, `live_event_payload` builds the JSON sent to the widget, and `emit_live_event` sends it.
 * The parameter table starts each case from a `DisplayState` of text, revision and a broken flag,
 * then applies its steps in order. An accepted update replaces the byte range [start, end) and
 * advances the revision by one. A refused update leaves text and revision alone but marks the
 * channel broken, and a broken channel refuses every later update.
 */
#include "live/display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_app.h"
#include "live/session.h"

namespace tervo {
namespace {

using Json = nlohmann::json;

// One step of a channel's life: an update as the service writes it, and what the channel
// holds afterwards. `accepted` false means the update is refused.
struct UpdateStep {
  // The update as raw JSON text. It points either at a literal or at one of the namespace-scope
  // strings below, which live as long as the program.
  const char* update;
  bool accepted;
  const char* text_after;
  std::uint64_t revision_after;
};

struct UpdateCase {
  const char* name;
  std::string initial_text;
  std::uint64_t initial_revision;
  std::vector<UpdateStep> steps;
};

// Builds a well-formed update for the "original" display with its members in this order.
std::string update(std::uint64_t revision, std::uint64_t base, std::uint64_t start, std::uint64_t end,
                   const std::string& text) {
  return Json{{"type", "display.update"}, {"display", "original"}, {"revision", revision},
              {"base_revision", base}, {"start", start}, {"end", end}, {"text", text}}
      .dump();
}

// gtest prints the case by its name when a parameterized test fails, not by its members.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class ApplyDisplayUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(ApplyDisplayUpdate, AcceptsOrRefusesEachStep) {
  const auto& c = GetParam();
  // Every case starts unbroken; only refusals inside the case may break it.
  DisplayState state{c.initial_text, c.initial_revision, false};
  bool refused_before = false;
  for (const auto& step : c.steps) {
    SCOPED_TRACE(step.update);
    const Json message = Json::parse(step.update);
    EXPECT_EQ(apply_display_update(state, message), step.accepted);
    EXPECT_EQ(state.text, step.text_after);
    EXPECT_EQ(state.revision, step.revision_after);
    // Broken is sticky: after the first refused step, every later state must stay broken, even
    // when a later step is refused for another reason.
    refused_before = refused_before || !step.accepted;
    EXPECT_EQ(state.broken, refused_before);
  }
}

// Revision 1 on base 0 inserts "Hello" at byte 0. `kWorld`, revision 2 on base 1, inserts at byte
// 5, the end of "Hello".
const std::string kHello = update(1, 0, 0, 0, "Hello");
const std::string kWorld = update(2, 1, 5, 5, " world");

// Offsets are byte positions that must fall on UTF-8 character boundaries. The revision must be
// exactly base + 1, written as a plain unsigned integer. In "offsets_count_bytes" the text is 4
// bytes: "a" at 0, a two-byte character at 1–2, and "b" at 3. Replacing [3, 4) with "c" therefore
// keeps the first three bytes. For the largest base revision, base + 1 would wrap to 0, so
// revision 0 is refused, not taken as its successor.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyDisplayUpdate,
    ::testing::Values(
        UpdateCase{"first_update_then_append", "", 0,
                   {{kHello.c_str(), true, "Hello", 1}, {kWorld.c_str(), true, "Hello world", 2}}},
        UpdateCase{"skipped_revision_breaks_the_channel_and_then_refuses_the_correct_update", "Hello", 1,
                   {{R"({"revision":3,"base_revision":2,"start":5,"end":5,"text":"!"})", false, "Hello", 1},
                    {kWorld.c_str(), false, "Hello", 1}}},
        UpdateCase{"revision_must_be_base_plus_one", "", 0,
                   {{R"({"revision":2,"base_revision":0,"start":0,"end":0,"text":"a"})", false, "", 0}}},
        UpdateCase{"start_inside_a_two_byte_character", "\xC3\xA9t\xC3\xA9", 4,
                   {{R"({"revision":5,"base_revision":4,"start":1,"end":3,"text":"x"})", false,
                     "\xC3\xA9t\xC3\xA9", 4}}},
        UpdateCase{"end_inside_a_two_byte_character", "\xC3\xA9t\xC3\xA9", 4,
                   {{R"({"revision":5,"base_revision":4,"start":0,"end":1,"text":"x"})", false,
                     "\xC3\xA9t\xC3\xA9", 4}}},
        UpdateCase{"offsets_on_both_sides_of_a_two_byte_character", "\xC3\xA9t", 1,
                   {{R"({"revision":2,"base_revision":1,"start":0,"end":2,"text":"e"})", true, "et", 2}}},
        UpdateCase{"offsets_count_bytes", "a\xC3\xB1" "b", 7,
                   {{R"({"revision":8,"base_revision":7,"start":3,"end":4,"text":"c"})", true,
                     "a\xC3\xB1" "c", 8}}},
        UpdateCase{"end_beyond_the_text", "Hello", 1,
                   {{R"({"revision":2,"base_revision":1,"start":5,"end":6,"text":""})", false, "Hello", 1}}},
        UpdateCase{"start_after_end", "Hello", 1,
                   {{R"({"revision":2,"base_revision":1,"start":3,"end":2,"text":""})", false, "Hello", 1}}},
        UpdateCase{"revision_written_as_a_fraction", "", 0,
                   {{R"({"revision":1.0,"base_revision":0,"start":0,"end":0,"text":"a"})", false, "", 0}}},
        UpdateCase{"revision_written_with_an_exponent", "", 0,
                   {{R"({"revision":1e0,"base_revision":0,"start":0,"end":0,"text":"a"})", false, "", 0}}},
        UpdateCase{"negative_revision", "", 0,
                   {{R"({"revision":-1,"base_revision":0,"start":0,"end":0,"text":"a"})", false, "", 0}}},
        UpdateCase{"start_written_with_a_sign", "", 0,
                   {{R"({"revision":1,"base_revision":0,"start":-0,"end":0,"text":"a"})", false, "", 0}}},
        UpdateCase{"revision_written_as_a_string", "Hello", 1,
                   {{R"({"revision":"2","base_revision":1,"start":5,"end":5,"text":"!"})", false, "Hello", 1}}},
        UpdateCase{"number_beyond_64_bits", "", 0,
                   {{R"({"revision":1,"base_revision":0,"start":0,"end":18446744073709551616,"text":"a"})", false, "",
                     0}}},
        UpdateCase{"missing_text", "", 0, {{R"({"revision":1,"base_revision":0,"start":0,"end":0})", false, "", 0}}},
        UpdateCase{"text_not_a_string", "", 0,
                   {{R"({"revision":1,"base_revision":0,"start":0,"end":0,"text":5})", false, "", 0}}},
        UpdateCase{"largest_base_revision_has_no_successor", "", UINT64_MAX,
                   {{R"({"revision":0,"base_revision":18446744073709551615,"start":0,"end":0,"text":"a"})", false,
                     "", UINT64_MAX}}},
        UpdateCase{"insert_in_the_middle", "Hello world", 2,
                   {{R"({"revision":3,"base_revision":2,"start":5,"end":5,"text":","})", true, "Hello, world", 3}}},
        UpdateCase{"empty_text_deletes", "Hello world", 2,
                   {{R"({"revision":3,"base_revision":2,"start":5,"end":11,"text":""})", true, "Hello", 3}}},
        UpdateCase{"replace_everything", "Hello world", 2,
                   {{R"({"revision":3,"base_revision":2,"start":0,"end":11,"text":"Bye"})", true, "Bye", 3}}}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

TEST(ApplyDisplayUpdateState, BrokenChannelRefusesEvenAPerfectUpdate) {
  // Starts already broken. `kWorld` fits "Hello" at revision 1 exactly, yet it is refused, and
  // nothing changes.
  DisplayState state{"Hello", 1, true};
  EXPECT_FALSE(apply_display_update(state, Json::parse(kWorld)));
  EXPECT_EQ(state.text, "Hello");
  EXPECT_EQ(state.revision, 1u);
  EXPECT_TRUE(state.broken);
}

// Every payload leads with the id, then the type, then the members of its form. A missing
// untranslated text is written as null.
TEST(LiveEventPayload, FourFormsInTheirFixedMemberOrder) {
  EXPECT_EQ(live_event_payload(3, LiveDisplay{"original", "Hello"}),
            R"({"id":3,"type":"display","display":"original","text":"Hello"})");
  EXPECT_EQ(live_event_payload(3, LiveHeard{}), R"({"id":3,"type":"heard"})");
  EXPECT_EQ(live_event_payload(3, LiveResult{"original", std::nullopt}),
            R"({"id":3,"type":"result","coverage":"original","untranslated":null})");
  EXPECT_EQ(live_event_payload(3, LiveEnded{true, "unknown"}),
            R"({"id":3,"type":"ended","completed":true,"reason":"unknown"})");
}

TEST(LiveEventPayload, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(live_event_payload(18446744073709551615u, LiveResult{"partial", "a\"b\\c\n\t\x01 \xC3\xA9/\x7F"}),
            "{\"id\":18446744073709551615,\"type\":\"result\",\"coverage\":\"partial\","
            "\"untranslated\":\"a\\\"b\\\\c\\n\\t\\u0001 \xC3\xA9/\x7F\"}");
}

TEST(EmitLiveEvent, SendsLiveToTheWidgetAndIgnoresAFailedEmission) {
  testing::TestApp app;
  emit_live_event(app.context, 7, LiveHeard{});
  // The fake shell fails every later emission. The second event is lost without any error reaching
  // the caller.
  app.shell.emit_failure = "window gone";
  emit_live_event(app.context, 7, LiveEnded{false, "cancelled"});
  const auto events = app.shell.emitted();
  ASSERT_EQ(events.size(), 1u);
  // Live events go to the "widget" window under the event name "live".
  EXPECT_EQ(events[0], (testing::EmittedEvent{"widget", "live", R"({"id":7,"type":"heard"})"}));
}

}  // namespace
}  // namespace tervo
