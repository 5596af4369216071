/*
 * Tests the settings layer: the strict parser that throws away a whole file on any fault, the
 * store that reads settings.json from a directory and writes it back through settings.json.tmp,
 * the compact and pretty serialisers, patches and how they are applied, widget_position, and the
 * update_settings, get_settings and save_widget_position commands. SettingsStoreTest gives each
 * test its own empty temporary directory. SettingsCommandsTest builds on it: it places an AppState
 * holding a store loaded from that directory into a test app, and then dispatches commands through
 * that app's context. Events go to the test shell, which records them and can run a hook as each
 * one is emitted.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "commands/table.h"
#include "files.h"
#include "settings/commands.h"
#include "test_app.h"

namespace fs = std::filesystem;

namespace tervo {
namespace {

using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

// Starts from default Settings and applies only the given change, so each expected value names
// just its differences from the defaults.
Settings with(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

// One input text for parse_settings and the result it must give.
struct Reading {
  const char* text;
  std::optional<Settings> expected;  // none: the whole file is discarded
};

TEST(SettingsFile, ReadsStrictlyAndDiscardsTheWholeFileOnAnyFault) {
  const Settings defaults;
  // The accepted cases show the forms the parser reads. Unknown keys are skipped whatever their
  // value, even when repeated. Surrounding whitespace is allowed. An enum may be a string or an
  // object with one key whose value is null. A position is an object with center_x, edge_y and
  // bottom in any order, extra keys skipped, or the array [center_x, edge_y, bottom]. Integers
  // must fit in 32 bits, so 2147483647 and -2147483648 pass.
  const Reading readings[] = {
      {R"({"mode":"english","misc":{"deep":[1,{"x":null}]}})", with([](Settings& s) { s.mode = Mode::English; })},
      {R"(["both"])", with([](Settings& s) { s.mode = Mode::Both; })},
      {R"( {"setup_done":true,"color":"x Y"} )" "\r\n\t", with([](Settings& s) {
         s.setup_done = true;
         s.color = "x Y";
       })},
      {R"({"mode":{"english":null},"placement":{"top":null}})", with([](Settings& s) {
         // The single-key object form holds for placement as for mode, and the two may be mixed in
         // one file.
         s.mode = Mode::English;
         s.placement = Placement::Top;
       })},
      {R"({"position":{"bottom":false,"extra":7,"edge_y":-2147483648,"center_x":2147483647}})",
       with([](Settings& s) { s.position = Position{2147483647, -2147483648, false}; })},
      {R"({"position":[10,20,true]})", with([](Settings& s) { s.position = Position{10, 20, true}; })},
      {R"(["native","bottom","sand",null,"F5",true])", with([](Settings& s) {
         // In the array form entries follow field order (mode, placement, color, position,
         // shortcut, setup_done). A shorter array such as ["both"] leaves the remaining fields at
         // their defaults, and a seventh entry is refused.
         s.shortcut = "F5";
         s.setup_done = true;
       })},
      {R"({"position":null,"misc":1,"misc":2})", defaults},  // a repeated unknown key is skipped too
      {"{}", defaults},
      {"[]", defaults},
      // Every fault below discards the valid keys as well.
      {R"({"mode":"English","setup_done":true})", std::nullopt},
      {R"({"mode":"klingon","setup_done":true})", std::nullopt},
      {R"({"mode":{"english":null,"both":null}})", std::nullopt},
      {R"({"mode":{"both":null,"both":null}})", std::nullopt},
      {R"(["native",{"top":null,"top":null}])", std::nullopt},
      {"\xEF\xBB\xBF{\"mode\":\"both\"}", std::nullopt},  // a byte order mark is not whitespace
      {R"({"mode":{"english":1}})", std::nullopt},
      {R"({"mode":null})", std::nullopt},
      {R"({"color":null})", std::nullopt},
      {R"({"color":5})", std::nullopt},
      {R"({"setup_done":"true"})", std::nullopt},
      {R"({"setup_done":true,"setup_done":false})", std::nullopt},
      {R"({"position":{"center_x":1,"center_x":2,"edge_y":3,"bottom":true}})", std::nullopt},
      {R"({"position":{"center_x":1,"edge_y":3}})", std::nullopt},
      {R"({"position":{"center_x":2147483648,"edge_y":3,"bottom":true}})", std::nullopt},
      {R"({"position":{"center_x":1.0,"edge_y":3,"bottom":true}})", std::nullopt},
      {R"({"position":[1,2]})", std::nullopt},
      {R"({"position":[1,2,true,4]})", std::nullopt},
      {R"(["native","bottom","sand",null,"F5",true,1])", std::nullopt},
      {R"({"mode":"both"} x)", std::nullopt},
      {R"({"mode":"both"}{})", std::nullopt},
      {"\"native\"", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& r : readings) {
    // The failure message carries the input text, so a failing row can be told apart from the
    // others in this loop.
    EXPECT_EQ(parse_settings(r.text), r.expected) << r.text;
  }
}

// Fixture giving each test a fresh temporary directory, removed again afterwards.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the path unique per run and per test, so tests cannot see each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("tervo-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier, interrupted run left behind under the same name.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SettingsStoreTest, MissingOrEmptyFileGivesDefaultsAndTheFirstChangeCreatesDirectoryAndFile) {
  // Neither the directory nor its parents exist yet; loading must still succeed with defaults.
  auto store = load_settings(dir_ / "deep" / "config");
  EXPECT_EQ(current_settings(store), Settings{});
  EXPECT_FALSE(fs::exists(dir_ / "deep"));  // reading creates nothing

  // The first change creates the whole directory chain and the file. Once it has been renamed into
  // place, no settings.json.tmp may remain.
  mark_setup_done(store);
  EXPECT_TRUE(current_settings(store).setup_done);
  EXPECT_TRUE(parse_settings(read_file(dir_ / "deep" / "config" / "settings.json"))->setup_done);
  EXPECT_FALSE(fs::exists(dir_ / "deep" / "config" / "settings.json.tmp"));

  fs::create_directories(dir_ / "empty");
  // An empty file gives defaults, just as any other file that fails to parse does.
  write_file(dir_ / "empty" / "settings.json", "");
  auto empty = load_settings(dir_ / "empty");
  EXPECT_EQ(current_settings(empty), Settings{});
}

// Loads on a thread of its own and waits at most 2 s, so a reading that blocks or never ends
// fails the test instead of hanging it.
std::optional<Settings> load_within_2s(const fs::path& dir) {
  // Shared ownership keeps the promise alive for the detached thread even after this function has
  // timed out and returned.
  auto done = std::make_shared<std::promise<Settings>>();
  auto loaded = done->get_future();
  std::thread([dir, done] {
    auto store = load_settings(dir);
    done->set_value(current_settings(store));
  }).detach();
  if (loaded.wait_for(2s) != std::future_status::ready) return std::nullopt;
  return loaded.get();
}

// Special files must not be opened in a way that blocks (a FIFO with no writer) or read without
// end (/dev/zero, /dev/urandom). The size limit excludes its own value: a file of exactly
// kSettingsFileLimit bytes is refused, while one byte less is read. A symlink to a regular file is
// followed.
TEST_F(SettingsStoreTest, OnlyARegularFileUnder1MiBIsReadAndNothingElseBlocksOrFillsTheMemory) {
  const Settings done = with([](Settings& s) { s.setup_done = true; });
  const std::string valid = R"({"setup_done":true})";
  const fs::path file = dir_ / "settings.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    Settings expected;
  };
  const Case cases[] = {
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, Settings{}},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, Settings{}},
      {"a link to /dev/urandom", [&] { fs::create_symlink("/dev/urandom", file); }, Settings{}},
      {"a directory", [&] { fs::create_directory(file); }, Settings{}},
      {"exactly 1 MiB", [&] { write_file(file, valid + std::string(kSettingsFileLimit - valid.size(), ' ')); },
       Settings{}},
      {"1 MiB less a byte", [&] { write_file(file, valid + std::string(kSettingsFileLimit - 1 - valid.size(), ' ')); },
       done},
      {"a link to a regular file",
       [&] {
         write_file(dir_ / "elsewhere.json", valid);
         fs::create_symlink(dir_ / "elsewhere.json", file);
       },
       done},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty directory, because every case creates something at the same
    // file path.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    const auto loaded = load_within_2s(dir_);
    // ASSERT ends the test at the first hang, rather than running more cases whose detached
    // threads would pile up.
    ASSERT_TRUE(loaded.has_value()) << c.name << ": the start-up would hang";
    EXPECT_EQ(*loaded, c.expected) << c.name;
  }
  // A damaged file is left as it is until the next save replaces the name.
  EXPECT_TRUE(fs::is_symlink(file));
}

// A repeated known key is a fault: the store uses defaults, and loading leaves the faulty file's
// bytes untouched.
TEST_F(SettingsStoreTest, AFaultyFileIsLeftAloneUntilTheNextSave) {
  fs::create_directories(dir_);
  write_file(dir_ / "settings.json", R"({"mode":"both","mode":"both"})");
  auto store = load_settings(dir_);
  EXPECT_EQ(current_settings(store), Settings{});
  EXPECT_EQ(read_file(dir_ / "settings.json"), R"({"mode":"both","mode":"both"})");
}

// save_settings writes the pretty form. Both forms are checked byte for byte against fixture
// files, and the pretty text must parse back to the same settings.
TEST_F(SettingsStoreTest, WrittenFormIsByteExact) {
  const Settings settings = with([](Settings& s) {
    s.mode = Mode::Both;
    s.placement = Placement::Top;
    s.color = "neon";
    s.position = Position{-640, 1002, true};
    s.shortcut = "control+alt+KeyK";
    s.setup_done = true;
  });
  save_settings(dir_ / "settings.json", settings);
  EXPECT_EQ(read_file(dir_ / "settings.json"), read_file(fs::path(TERVO_SOURCE_DIR) / "tests/fixtures/settings/written.json"));
  EXPECT_EQ(serialize_settings_pretty(Settings{}),
            read_file(fs::path(TERVO_SOURCE_DIR) / "tests/fixtures/settings/defaults.json"));
  EXPECT_EQ(parse_settings(serialize_settings_pretty(settings)), settings);
}

TEST(SettingsJson, CompactFormKeepsDeclarationOrderAndEscapes) {
  EXPECT_EQ(serialize_settings(Settings{}),
            R"({"mode":"native","placement":"bottom","color":"sand","position":null,"shortcut":"shift+alt+Space","setup_done":false})");
  const Settings odd = with([](Settings& s) {
    s.color = "a\"b\\c\n\x01é";
    s.position = Position{1, -2, false};
  });
  EXPECT_EQ(serialize_settings(odd),
            "{\"mode\":\"native\",\"placement\":\"bottom\",\"color\":\"a\\\"b\\\\c\\n\\u0001é\","
            "\"position\":{\"center_x\":1,\"edge_y\":-2,\"bottom\":false},\"shortcut\":\"shift+alt+Space\","
            "\"setup_done\":false}");
  EXPECT_EQ(parse_settings(serialize_settings(odd)), odd);
}

// When the save fails, change_settings still returns the changed settings and keeps them in the
// store, and the old file stays as it was.
TEST_F(SettingsStoreTest, AFailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  fs::create_directories(dir_);
  write_file(dir_ / "settings.json", R"({"color":"teal"})");
  // A directory at the temporary path makes the write-then-rename save fail before settings.json
  // is touched.
  fs::create_directories(dir_ / "settings.json.tmp");  // the temporary file cannot be created
  auto store = load_settings(dir_);
  const auto changed = change_settings(store, [](Settings& s) { s.color = "plum"; });
  EXPECT_EQ(changed.color, "plum");
  EXPECT_EQ(current_settings(store).color, "plum");
  EXPECT_EQ(read_file(dir_ / "settings.json"), R"({"color":"teal"})");

  // A parent that is a file: nothing can be created, nothing fails loudly.
  write_file(dir_ / "plain-file", "x");
  // A parent that is a regular file makes directory creation fail; the change still applies in
  // memory.
  auto orphan = load_settings(dir_ / "plain-file" / "config");
  EXPECT_EQ(change_settings(orphan, [](Settings& s) { s.color = "ember"; }).color, "ember");
}

// A store with no directory has no file_path, and changes apply in memory only.
TEST(SettingsStore, WithoutAConfigurationDirectoryNothingIsWritten) {
  auto store = load_settings(std::nullopt);
  EXPECT_FALSE(store.file_path.has_value());
  EXPECT_TRUE(change_settings(store, [](Settings& s) { s.setup_done = true; }).setup_done);
}

// One patch text and the Patch it must give.
struct PatchCase {
  const char* json;
  std::optional<Patch> expected;  // none: the call is rejected
};

// Unlike the settings file, a patch refuses unknown keys, keys in the wrong case and repeated
// keys. It also refuses a non-boolean reset_position and any top level other than an object or an
// array. A null mode, placement or color leaves that field unset, and the array form is positional
// [mode, placement, color, reset_position] with four entries at most.
TEST(Patch, ReadsObjectsAndArraysAndRejectsEverythingElse) {
  auto patch = [](std::function<void(Patch&)> f) {
    Patch p;
    f(p);
    return p;
  };
  const PatchCase cases[] = {
      {"{}", Patch{}},
      {"[]", Patch{}},
      {R"({"mode":"english","placement":{"top":null},"color":"Neon","reset_position":true})", patch([](Patch& p) {
         p.mode = Mode::English;
         p.placement = Placement::Top;
         p.color = "Neon";
         p.reset_position = true;
       })},
      {R"({"mode":null,"placement":null,"color":null})", Patch{}},
      {R"(["both",null,"teal",false])", patch([](Patch& p) {
         p.mode = Mode::Both;
         p.color = "teal";
       })},
      {R"(["both","top","teal",false,1])", std::nullopt},
      {R"({"colour":"teal"})", std::nullopt},
      {R"({"Mode":"both"})", std::nullopt},
      {R"({"color":"teal","color":"plum"})", std::nullopt},
      {R"({"mode":"Both"})", std::nullopt},
      {R"({"placement":"left"})", std::nullopt},
      {R"({"color":7})", std::nullopt},
      {R"({"reset_position":null})", std::nullopt},
      {R"({"reset_position":"true"})", std::nullopt},
      {R"("both")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto document = parse_json(c.json);
    ASSERT_TRUE(document) << c.json;
    // parse_patch gets the parsed value and, separately, the document's repeated-key flag for the
    // empty path. That flag is how {"color":"teal","color":"plum"} is refused, even though the
    // value alone holds just one key.
    auto result = parse_patch(document->value, document->has_repeated_key_in(""));
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.json << ": " << result.error();
      EXPECT_EQ(*result, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(result.has_value()) << c.json;
    }
  }
}

// A new placement clears the saved position, and so does reset_position. A colour is dropped,
// keeping the saved one, when it is empty, 33 characters long, or has a capital as in "Neon". 32
// characters and "neon-green" are kept, and an empty Patch changes nothing.
TEST(Patch, AppliesPlacementBeforeColourAndDropsUnsuitableColours) {
  const Settings saved = with([](Settings& s) {
    s.color = "teal";
    s.position = Position{1, 2, true};
  });
  struct Case {
    Patch patch;
    Settings expected;
  };
  const Case cases[] = {
      {Patch{std::nullopt, Placement::Top, std::nullopt, false}, with([](Settings& s) {
         s.color = "teal";
         s.placement = Placement::Top;
       })},
      {Patch{std::nullopt, std::nullopt, std::string("Neon"), false}, saved},
      {Patch{std::nullopt, std::nullopt, std::string(""), false}, saved},
      {Patch{std::nullopt, std::nullopt, std::string(33, 'a'), false}, saved},
      {Patch{std::nullopt, std::nullopt, std::string(32, 'a'), false}, with([](Settings& s) {
         s.color = std::string(32, 'a');
         s.position = Position{1, 2, true};
       })},
      {Patch{Mode::Both, std::nullopt, std::string("neon-green"), true}, with([](Settings& s) {
         s.mode = Mode::Both;
         s.color = "neon-green";
       })},
      {Patch{}, saved},
  };
  for (const auto& c : cases) {
    Settings s = saved;
    apply_patch(s, c.patch);
    EXPECT_EQ(s, c.expected);
  }
}

// Adds a test app whose AppState holds a store loaded from the fixture's directory and an empty
// ParsedShortcut.
class SettingsCommandsTest : public SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    app_.context.manage_state(std::make_shared<AppState>(load_settings(dir_), ParsedShortcut{}));
  }

  CommandResult call(const char* name, const char* args, std::shared_ptr<Window> window = nullptr) {
    // Starts as an error, so a command that never calls back shows as "no answer" instead of
    // passing by accident.
    CommandResult answer = std::unexpected(std::string("no answer"));
    CommandCall c{name, args, std::move(window), [&](CommandResult r) { answer = std::move(r); }};
    // For the commands called here, dispatch_command must return true.
    EXPECT_TRUE(dispatch_command(app_.context, c));
    return answer;
  }

  testing::TestApp app_;
};

TEST_F(SettingsCommandsTest, UpdateWritesTheFileBeforeTheEventAndTheAnswer) {
  std::string file_at_event;
  // Reads the file at the moment the event is emitted, proving the save happened before the
  // announcement.
  app_.shell.on_emit = [&](const testing::EmittedEvent&) { file_at_event = read_file(dir_ / "settings.json"); };

  // "UPPER" is dropped as a colour while placement top is kept. The answer and the event carry the
  // compact form, whereas the file holds the pretty form.
  auto answer = call("update_settings", R"({"patch":{"placement":"top","color":"UPPER"}})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto expected = with([](Settings& s) { s.placement = Placement::Top; });
  EXPECT_EQ(*answer, serialize_settings(expected));
  EXPECT_EQ(file_at_event, serialize_settings_pretty(expected));
  EXPECT_EQ(app_.shell.emitted(),
            (std::vector<testing::EmittedEvent>{{"widget", "settings-changed", serialize_settings(expected)}}));

  // An empty patch still saves, announces and answers.
  fs::remove(dir_ / "settings.json");
  // Even an empty patch writes the file again, emits a second settings-changed event and answers
  // with the settings.
  EXPECT_EQ(call("update_settings", R"({"patch":[]})"), serialize_settings(expected));
  EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
  EXPECT_EQ(app_.shell.emitted("settings-changed").size(), 2u);
}

TEST_F(SettingsCommandsTest, RejectedPatchesChangeWriteAndEmitNothing) {
  // Each refusal leaves no file and no event behind. A repeated key is refused at any depth of the
  // patch, including inside a variant object or an array entry.
  for (const char* args : {R"({})", R"({"patch":{"colour":"teal"}})", R"({"patch":{"mode":"Both"}})",
                           R"({"patch":"both"})", R"({"patch":{"color":"a","color":"b"}})",
                           R"({"patch":{"mode":{"both":null,"both":null}}})",
                           R"({"patch":[null,{"top":null,"top":null}]})"}) {
    auto answer = call("update_settings", args);
    EXPECT_FALSE(answer.has_value()) << args;
  }
  EXPECT_EQ(call("update_settings", "{}").error(), "command update_settings missing required key patch");
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_TRUE(app_.shell.emitted().empty());
  // After all the refusals, get_settings still answers the defaults.
  EXPECT_EQ(call("get_settings", "{}"), serialize_settings(Settings{}));
}

TEST_F(SettingsCommandsTest, DeepPatchesAreRefusedAndErrorsNameValuesByTheirKind) {
  // Values nested far beyond the reader's limit are refused while the arguments are read.
  const std::string deep = std::string(R"({"patch":)") + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  auto answer = call("update_settings", deep.c_str());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "command update_settings arguments are not JSON: arrays and objects nested deeper than 64 levels");

  // Within the limit a faulty value is named, never written out.
  const std::string nested = std::string(R"({"patch":{"mode":)") + std::string(60, '[') + std::string(60, ']') + "}}";
  struct Case {
    std::string args;
    const char* error;
  };
  const Case cases[] = {
      {nested, "unknown variant an array, expected one of `native`, `english`, `both`"},
      {R"({"patch":{"mode":"Both"}})", R"(unknown variant "Both", expected one of `native`, `english`, `both`)"},
      {R"({"patch":{"placement":{"left":null}}})", R"(unknown variant "left", expected `bottom` or `top`)"},
      {R"({"patch":{"color":{"a":[1,2]}}})", "invalid type: an object, expected a string"},
      {R"({"patch":{"reset_position":[true]}})", "invalid type: an array, expected a boolean"},
      {R"({"patch":1.5})", "invalid type: the floating-point number 1.5, expected a patch object or array"},
  };
  for (const auto& c : cases) {
    answer = call("update_settings", c.args.c_str());
    ASSERT_FALSE(answer.has_value()) << c.args;
    EXPECT_EQ(answer.error(), std::string("invalid args `patch` for command `update_settings`: ") + c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_TRUE(app_.shell.emitted().empty());
}

// center_x is origin.x plus half the width, truncated: 100 + 161/2 = 180. The anchored edge is the
// bottom when the widget's centre lies below the monitor's centre, which is 1117/2 = 558. Row
// three: 488 + 141/2 = 558 is not below, so the top edge is kept at 488. Row four: 489 + 70 = 559,
// so the bottom edge 489 + 141 = 630 is used. With no monitor the bottom is used: -300 + 80 = -220
// and 100 + 140 = 240.
TEST(WidgetPosition, CentreAndAnchoredEdgeWithTruncatingHalvings) {
  Monitor monitor;
  monitor.position = {0, 0};
  monitor.size = {1920, 1117};
  struct Case {
    PhysicalPosition origin;
    PhysicalSize size;
    bool has_monitor;
    Position expected;
  };
  const Case cases[] = {
      {{100, 900}, {161, 140}, true, {180, 1040, true}},   // odd width: 161 / 2 = 80
      {{100, 100}, {160, 140}, true, {180, 100, false}},
      {{100, 488}, {160, 141}, true, {180, 488, false}},   // centre 558 equals the monitor's 558: top
      {{100, 489}, {160, 141}, true, {180, 630, true}},
      {{-300, 100}, {160, 140}, false, {-220, 240, true}},  // no monitor: bottom
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widget_position(c.origin, c.size, c.has_monitor ? std::optional(monitor) : std::nullopt), c.expected);
  }
}

TEST_F(SettingsCommandsTest, SaveWidgetPositionStoresThePlaceWithoutAnEvent) {
  auto widget = app_.shell.widget;
  widget->position = {100, 900};
  widget->size = {161, 140};
  widget->monitor = Monitor{{0, 0}, {1920, 1117}, {0, 0}, {1920, 1080}, 1.0};
  // The command answers "null", saves to store and file, and emits no event.
  EXPECT_EQ(call("save_widget_position", "{}", widget), "null");
  EXPECT_EQ(current_settings(app_.context.state().settings_store).position, (Position{180, 1040, true}));
  EXPECT_EQ(parse_settings(read_file(dir_ / "settings.json"))->position, (Position{180, 1040, true}));
  EXPECT_TRUE(app_.shell.emitted().empty());

  // A monitor query that fails counts as no monitor: anchored at the bottom.
  widget->failures["current_monitor"] = "no monitor answer";
  widget->position = {100, 100};
  EXPECT_EQ(call("save_widget_position", "{}", widget), "null");
  EXPECT_EQ(current_settings(app_.context.state().settings_store).position, (Position{180, 240, true}));

  // A failing size query ends the command, and its error text comes back unchanged as the answer.
  widget->failures["outer_size"] = "window is gone";
  EXPECT_EQ(call("save_widget_position", "{}", widget), CommandResult(std::unexpected("window is gone")));
}

}  // namespace
}  // namespace tervo
