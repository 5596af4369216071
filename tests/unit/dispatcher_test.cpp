/*
 * Checks how command dispatch routes a call by name to the table's command and how that command's
 * answer reaches the call's callback. The fixture's `call` builds a `CommandCall` whose callback
 * captures the answer, runs `dispatch_command` on a fresh `TestApp`, and returns two things:
 * whether a command claimed the name, and what it answered. The tests cover exact name matching,
 * the wording of argument errors, the diagnostic line `log_frames` writes, and the error for state
 * that is not yet managed. A private one-row table shows asynchronous bodies answering from a
 * runtime worker while dispatch has already returned. The last two tests pin the program's own
 * table: its order, each row's kind, and exactly one body per row.
 */
#include "commands/dispatcher.h"
#include "commands/table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/diag_log.h"
#include "test_app.h"

namespace fs = std::filesystem;

namespace tervo {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  // Dispatches and answers whether a command handled the call, and with what.
  std::pair<bool, std::optional<CommandResult>> call(std::string name, std::string args) {
    // Stays empty when no command claims the name. The callback captures it by reference, so it
    // must be called before `call` returns, which holds only for commands that answer during
    // dispatch.
    std::optional<CommandResult> answer;
    CommandCall c{std::move(name), std::move(args), nullptr, [&](CommandResult r) { answer = std::move(r); }};
    const bool handled = dispatch_command(app_.context, c);
    return {handled, answer};
  }

  // gtest builds a new fixture for each test, so every test starts from an untouched application
  // and its fakes.
  testing::TestApp app_;
};

TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownOnesAreLeftToTheShell) {
  // A case change, a trailing space, an extra or missing character, and the empty name all fail to
  // match. Matching is therefore exact, and such calls get no answer at all, only `false`.
  for (const char* name : {"Log_frames", "log_frames ", "log_framess", "logframes", "", "LOG_FRAMES"}) {
    auto [handled, answer] = call(name, "{}");
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(answer.has_value()) << name;
  }
  auto [handled, answer] = call("log_frames", "{}");
  EXPECT_TRUE(handled);
  EXPECT_TRUE(answer.has_value());
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandTheKeyAndTheComplaint) {
  struct Case {
    const char* args;
    const char* error;
  };
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value, so it is refused as an
  // out-of-range integer, not as a wrong kind. A missing key and a non-object argument use two
  // shorter forms that name no key.
  const Case cases[] = {
      {R"({"avgMs":16,"p95Ms":18,"slow":1,"levelHz":60})", "command log_frames missing required key frames"},
      {R"({"frames":-1,"avgMs":16,"p95Ms":18,"slow":1,"levelHz":60})",
       "invalid args `frames` for command `log_frames`: expected an unsigned 32-bit integer, found the integer -1"},
      {R"({"frames":1.5,"avgMs":16,"p95Ms":18,"slow":1,"levelHz":60})",
       "invalid args `frames` for command `log_frames`: expected an unsigned 32-bit integer, found the "
       "floating-point number 1.5"},
      {R"({"frames":4294967296,"avgMs":16,"p95Ms":18,"slow":1,"levelHz":60})",
       "invalid args `frames` for command `log_frames`: expected an unsigned 32-bit integer, found the integer "
       "4294967296"},
      {R"({"frames":1,"avgMs":"16","p95Ms":18,"slow":1,"levelHz":60})",
       "invalid args `avgMs` for command `log_frames`: expected a number, found a string"},
      {R"({"frames":1,"avgMs":16,"p95Ms":18,"slow":null,"levelHz":60})",
       "invalid args `slow` for command `log_frames`: expected an unsigned 32-bit integer, found null"},
      {R"([1,2,3])", "command log_frames arguments are not an object"},
  };
  for (const auto& c : cases) {
    auto [handled, answer] = call("log_frames", c.args);
    // An argument error still counts as handled: the command claimed the call, and the error
    // travels in its answer.
    EXPECT_TRUE(handled);
    ASSERT_TRUE(answer.has_value());
    // A `CommandResult` without a value carries the error text, which is compared next.
    ASSERT_FALSE(answer->has_value()) << c.args;
    EXPECT_EQ(answer->error(), c.error);
  }
}

TEST_F(DispatcherTest, LogFramesWritesOneLineOnlyWhenItsArgumentsRead) {
  // The process id keeps concurrent test processes from sharing the directory.
  const auto dir = fs::temp_directory_path() / ("tervo-dispatch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  set_log_path(dir / "diag.log");

  // The frame count -1 fails to parse, so the command stops before writing, and the log file is
  // never even created.
  call("log_frames", R"({"frames":-1,"avgMs":0,"p95Ms":0,"slow":0,"levelHz":0})");
  EXPECT_FALSE(fs::exists(dir / "diag.log"));

  // The expected line shows the formatting: p95Ms 18.24 is written with one decimal as 18.2,
  // levelHz 59.6 is rounded to 60/s, slow 1 becomes "1 over 25 ms", and an average of 0 ms is
  // reported as 1000 fps.
  auto [handled, answer] = call("log_frames", R"({"frames":120,"avgMs":0,"p95Ms":18.24,"slow":1,"levelHz":59.6})");
  EXPECT_EQ(answer, CommandResult("null"));
  std::ifstream in(dir / "diag.log");
  std::stringstream content;
  content << in.rdbuf();
  // Something precedes the first space of each log line, so only the text after it is searched
  // for.
  EXPECT_NE(content.str().find(" frames 120: avg 0.0 ms (1000 fps), p95 18.2 ms, 1 over 25 ms; mic levels 60/s\n"),
            std::string::npos);
  fs::remove_all(dir);
}

TEST_F(DispatcherTest, CommandsThatNeedTheStateAnswerTheStateErrorBeforeItExists) {
  // No state was managed on this context, so the command fails while its arguments are read and
  // names the field and command in the error.
  auto [handled, answer] = call("get_settings", "{}");
  EXPECT_TRUE(handled);
  EXPECT_EQ(answer, CommandResult(std::unexpected("state not managed for field `state` on command `get_settings`")));
}

// Asynchronous commands, through a table of the test's own: the dispatcher returns at once and
// the answer comes from a runtime worker when the blocking work ends.
std::shared_future<void> g_released;

// Test-only asynchronous body: it reads `text`, hands a blocking wait on `g_released` to the
// runtime, and answers with the text encoded as a JSON string. A missing key ends the coroutine at
// once with the reader's error.
asio::awaitable<CommandResult> slow_echo(CommandInputs inputs) {
  auto text = inputs.text("text");
  if (!text) co_return std::unexpected(text.error());
  auto& runtime = inputs.app().runtime();
  // The text is captured by value, so the work holds no reference into `inputs` while it blocks on
  // a worker thread.
  auto work = [t = *text] {
    g_released.wait();
    return t;
  };
  auto pending = run_blocking(runtime, std::move(work));
  // Suspends the coroutine until the worker returns; the answer is sent only after that.
  std::string echoed = co_await std::move(pending);
  co_return Json(echoed).dump();
}

TEST_F(DispatcherTest, AsynchronousCommandsAnswerFromTheRuntimeAndRunTogether) {
  std::promise<void> release;
  g_released = release.get_future().share();
  // A row whose only body is the async one, so `dispatch_from` must go down the asynchronous path.
  const CommandEntry table[] = {{"slow_echo", nullptr, &slow_echo}};

  const auto main_thread = std::this_thread::get_id();
  // Sized before any dispatch, so each callback's reference to its promise stays valid while the
  // vector is in use.
  std::vector<std::promise<std::pair<CommandResult, bool>>> answers(3);
  for (int i = 0; i < 3; ++i) {
    // Doubled braces are literal braces in fmt, so call 1 gets the arguments {"text":"call 1"}.
    CommandCall c{"slow_echo", fmt::format(R"({{"text":"call {}"}})", i), nullptr, [&, i](CommandResult r) {
                    answers[i].set_value({std::move(r), std::this_thread::get_id() != main_thread});
                  }};
    // Each dispatch returns while the gate is still closed. All three calls are therefore pending
    // at the same moment.
    EXPECT_TRUE(dispatch_from(table, app_.context, c));
  }
  std::promise<CommandResult> missing;
  CommandCall bad{"slow_echo", "{}", nullptr, [&](CommandResult r) { missing.set_value(std::move(r)); }};
  // The missing key is answered with the error, without waiting on the gate; the one-second wait
  // below only checks that the answer arrives.
  dispatch_from(table, app_.context, bad);

  release.set_value();  // all three were in flight together
  for (int i = 0; i < 3; ++i) {
    auto [result, from_worker] = answers[i].get_future().get();
    // `Json(echoed).dump()` adds the quotes, so call 2 answers "call 2" inside JSON quotes.
    EXPECT_EQ(result, CommandResult(fmt::format("\"call {}\"", i)));
    // True only when the callback ran on a thread other than the test's own, which is where the
    // runtime worker delivers it.
    EXPECT_TRUE(from_worker);
  }
  auto refused = missing.get_future();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(refused.get(), CommandResult(std::unexpected("command slow_echo missing required key text")));
}

TEST(CommandTable, HoldsTheProgramsCommandsWithTheirKinds) {
  // Every command that reads the keyring answers off the main thread.
  const std::set<std::string_view> asynchronous = {"account_email", "dictation_usage", "paste_text", "press_enter",
                                                   "setup_status",  "sign_out",        "type_text"};
  const std::set<std::string_view> deferred = {"start_capture"};
  const std::string_view names[] = {
      "account_email",      "cancel_capture",       "cancel_sign_in",
      "dictation_usage",    "finish_setup",         "fit_widget",
      "get_settings",       "hide_widget",          "key_labels",
      "log_frames",         "log_setup",            "open_credit_packs",
      "open_privacy_settings",
      "open_settings",      "paste_text",           "press_enter",
      "privacy_panes",      "record_shortcut",      "request_microphone",
      "save_widget_position", "set_shortcut",       "setup_status",
      "shortcut_ok",        "shortcut_problem",     "sign_in_listening",
      "sign_out",
      "start_capture",
      "start_sign_in",      "stop_capture",         "type_text",
      "typing_allowed",     "update_settings",      "watch_permissions",
  };
  const auto table = command_table();
  // Asserting the size first stops the loop from reading past `names` when the table has more
  // rows.
  ASSERT_EQ(table.size(), std::size(names));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, names[i]);
    // A row's body kind is recognised by which function pointer is set: `async` for the named set,
    // `deferred` for `start_capture`, `sync` for everything else.
    EXPECT_EQ(table[i].async != nullptr, asynchronous.contains(table[i].name)) << table[i].name;
    EXPECT_EQ(table[i].deferred != nullptr, deferred.contains(table[i].name)) << table[i].name;
    // Only the recorder's command belongs to one window.
    EXPECT_EQ(table[i].only_window, table[i].name == "record_shortcut" ? "settings" : "") << table[i].name;
  }
}

TEST(CommandTable, IsSortedAndEveryRowHasExactlyOneBody) {
  const auto table = command_table();
  for (size_t i = 0; i < table.size(); ++i) {
    // Each set pointer adds 1 through the bool-to-int conversion, so a row with no body or with
    // two bodies gives 0 or 2.
    const int bodies = (table[i].sync != nullptr) + (table[i].async != nullptr) + (table[i].deferred != nullptr);
    EXPECT_EQ(bodies, 1) << table[i].name;
    if (i > 0) {
      // Strictly less than the previous name, so the table is in ascending byte order with no
      // duplicate names.
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
  }
}

}  // namespace
}  // namespace tervo
