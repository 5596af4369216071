// A day of dictation on a poor connection, compressed: hundreds of dictations in a row, each
// ended one of the ways the speech service can end one (completed, credits run out, an error
// after a display update, the upgrade refused, garbage text and binary messages, display
// updates out of order, the connection dropped or closed mid-stream), in random order, with
// the application's state read every half second meanwhile; then one more dictation whose text
// must reach the target. The application must be alive and dictating at the end.
//
// Not part of the normal run (it takes 20 minutes and more). Run it by hand, inside the
// private session, from a build of the default or the asan preset:
//   scripts/desktop-session build/tests/tervo_soak
//   scripts/desktop-session build-asan/tests/tervo_soak
// Settings, from the environment:
//   TERVO_SOAK_DICTATIONS  how many (300)
//   TERVO_SOAK_SEED        the order's seed (from the clock; the report names it)
//   TERVO_SOAK_COMPOSITED  1: announce a compositing manager, so that the application draws its
//                          windows the composited way (without one it takes the other path)
//   TERVO_SOAK_PROGRAM     another build of tervo-dictation-test to drive
// Anything else in the environment reaches the application too (MALLOC_CHECK_=3,
// ASAN_OPTIONS=...). The report goes to standard output, Markdown for the notes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dictation_fixture.h"
#include "support/compositing_manager.h"

namespace tervo::testing {
namespace {

namespace step = dev::step;
namespace msg = dev::msg;
using Clock = std::chrono::steady_clock;

enum class Ending {
  Completed,
  CompletedCreditsExhausted,
  InsufficientCredits,
  CreditsExhaustedError,
  InternalAfterDisplay,
  Unauthorized,
  ServerError,
  GarbageText,
  GarbageBinary,
  OutOfOrder,
  Dropped,
  Closed,
};

constexpr Ending kEndings[] = {Ending::Completed,     Ending::CompletedCreditsExhausted, Ending::InsufficientCredits,
                               Ending::CreditsExhaustedError, Ending::InternalAfterDisplay, Ending::Unauthorized,
                               Ending::ServerError,   Ending::GarbageText,    Ending::GarbageBinary,
                               Ending::OutOfOrder,    Ending::Dropped,        Ending::Closed};

const char* name_of(Ending ending) {
  switch (ending) {
    case Ending::Completed: return "completed";
    case Ending::CompletedCreditsExhausted: return "completed, credits_exhausted";
    case Ending::InsufficientCredits: return "session.error insufficient_credits";
    case Ending::CreditsExhaustedError: return "session.error credits_exhausted";
    case Ending::InternalAfterDisplay: return "session.error internal after a display update";
    case Ending::Unauthorized: return "upgrade refused 401";
    case Ending::ServerError: return "upgrade refused 500";
    case Ending::GarbageText: return "garbage and non-JSON text";
    case Ending::GarbageBinary: return "binary messages";
    case Ending::OutOfOrder: return "display update out of order";
    case Ending::Dropped: return "connection dropped mid-stream";
    case Ending::Closed: return "closed mid-stream (1011)";
  }
  return "?";
}

// The word typed by dictation number n, so that each one's text is told apart in the target.
std::string word(std::size_t n) { return "w" + std::to_string(n) + " "; }

// The rest of a normal dictation once the audio ends: the final text and the completion.
void complete(std::vector<dev::ScriptStep>& steps, const std::string& text) {
  steps.emplace_back(step::WaitText{"audio.end"});
  steps.emplace_back(step::SendText{msg::final_transcript(text)});
  steps.emplace_back(step::SendText{msg::result("original", std::nullopt)});
  steps.emplace_back(step::SendText{msg::terminal("session.completed", std::nullopt, "audio_end", 1.0)});
}

dev::StreamScript script_for(Ending ending, std::size_t n) {
  dev::StreamScript script;
  if (ending == Ending::Unauthorized) {
    script.upgrade_status = 401;
    return script;
  }
  if (ending == Ending::ServerError) {
    script.upgrade_status = 500;
    return script;
  }
  const std::string text = word(n);
  auto& steps = script.steps;
  steps.emplace_back(step::WaitText{"session.start"});
  steps.emplace_back(step::SendText{msg::started()});
  steps.emplace_back(step::WaitBinary{5});
  const auto display = [&] {
    steps.emplace_back(step::SendText{msg::partial(text)});
    steps.emplace_back(step::SendText{msg::display_change("original", 1, "", text)});
    steps.emplace_back(step::SendText{msg::display_change("english", 1, "", text)});
  };
  switch (ending) {
    case Ending::Completed:
      display();
      complete(steps, text);
      break;
    case Ending::CompletedCreditsExhausted:
      display();
      steps.emplace_back(step::SendText{msg::terminal("session.completed", "credits_exhausted", std::nullopt, 1.0)});
      break;
    case Ending::InsufficientCredits:
      steps.emplace_back(step::SendText{msg::terminal("session.error", "insufficient_credits")});
      break;
    case Ending::CreditsExhaustedError:
      display();
      steps.emplace_back(step::SendText{msg::terminal("session.error", "credits_exhausted")});
      break;
    case Ending::InternalAfterDisplay:
      display();
      steps.emplace_back(step::SendText{msg::terminal("session.error", "internal")});
      break;
    case Ending::GarbageText:
      steps.emplace_back(step::SendText{"not json at all {"});
      steps.emplace_back(step::SendText{R"({"type":42,"display":[]})"});
      steps.emplace_back(step::SendText{R"({"type":"display.update","display":"original","revision":"x"})"});
      display();
      complete(steps, text);
      break;
    case Ending::GarbageBinary:
      steps.emplace_back(step::SendBinary{64});
      display();
      steps.emplace_back(step::SendBinary{4096});
      complete(steps, text);
      break;
    case Ending::OutOfOrder:
      display();
      // A revision that skips one, and one that goes back.
      steps.emplace_back(step::SendText{msg::display("original", 3, 2, 0, 0, "x")});
      steps.emplace_back(step::SendText{msg::display("original", 1, 0, 0, 0, "y")});
      complete(steps, text);
      break;
    case Ending::Dropped:
      display();
      steps.emplace_back(step::Drop{});
      break;
    case Ending::Closed:
      display();
      steps.emplace_back(step::Close{1011});
      break;
    case Ending::Unauthorized:
    case Ending::ServerError:
      break;
  }
  return script;
}

std::size_t resident_kb(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoul(status.c_str() + at + 6, nullptr, 10);
}

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

class Soak : public DictationTest {};

TEST_F(Soak, DictationsEndingEveryWayLeaveTheApplicationDictating) {
  const std::size_t count = env_number("TERVO_SOAK_DICTATIONS", 300);
  const auto seed = static_cast<std::uint32_t>(
      env_number("TERVO_SOAK_SEED", static_cast<std::size_t>(Clock::now().time_since_epoch().count() % 1000000)));
  const bool composited = std::getenv("TERVO_SOAK_COMPOSITED") != nullptr &&
                          std::string(std::getenv("TERVO_SOAK_COMPOSITED")) == "1";
  if (const char* program = std::getenv("TERVO_SOAK_PROGRAM"); program != nullptr && *program != '\0') {
    app_.program = program;
  }
  std::unique_ptr<CompositingManager> compositor;
  if (composited) compositor = std::make_unique<CompositingManager>();

  write_settings("native");
  ASSERT_NO_FATAL_FAILURE(store_dev_key());
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_NO_FATAL_FAILURE(open_target(false));
  const auto started_at = Clock::now();
  const std::size_t rss_at_start = resident_kb(app_.pid());

  // The state read every half second, as a test driver or a curious user would, all along.
  std::atomic<bool> reading{true};
  struct StopReading {
    std::atomic<bool>& reading;
    ~StopReading() { reading = false; }
  };
  std::atomic<std::size_t> reads{0};
  std::jthread reader([&] {
    while (reading) {
      try {
        app_.state();
        ++reads;
      } catch (const std::exception&) {
      }
      // The reads' pace is the scenario, not a wait for something.
      std::this_thread::sleep_for(500ms);
    }
  });
  const StopReading stop_reading{reading};  // declared after the thread: it stops before the join

  std::mt19937 random(seed);
  std::map<std::string, std::map<std::string, int>> outcomes;  // ending -> what the widget showed -> times
  std::size_t stuck = 0;
  std::size_t done = 0;
  // The window's state, or hidden when the application no longer answers: the check after each
  // dictation says which.
  const auto shown = [&] {
    try {
      return widget_visible();
    } catch (const std::exception&) {
      return false;
    }
  };
  const auto widget_idle = [&] {
    const std::string state = widget_state();
    return state == "done" || state == "error" || !shown();
  };
  for (std::size_t n = 0; n < count; ++n) {
    const Ending ending = kEndings[random() % std::size(kEndings)];
    service_->set_stream_script(script_for(ending, n));
    const std::size_t connections = service_->connections_accepted();
    press("shift+alt+space");
    if (!eventually([&] { return service_->connections_accepted() > connections; }, 30s)) {
      ++stuck;
      const std::string text = log();
      std::fprintf(stderr, "dictation %zu (%s): no connection; the widget shows %s; the log ends:\n%s\n", n,
                   name_of(ending), widget_state().c_str(), text.substr(text.size() > 1500 ? text.size() - 1500 : 0).c_str());
    } else {
      // Stops a dictation that the service leaves running, once some audio has gone out.
      const std::size_t index = connections;
      eventually([&] {
        const auto streams = service_->streams();
        return streams.size() > index && (streams[index].ended || streams[index].binary_count >= 8);
      }, 30s);
      // Escape, not the shortcut: a stop that comes just after the service ended the dictation
      // itself must not start another one. Escape is the application's only while it captures.
      if (widget_state() == "listening") press("Escape");
      if (!eventually(widget_idle, 40s)) {
        ++stuck;
        std::fprintf(stderr, "dictation %zu (%s): the widget stays %s\n", n, name_of(ending), widget_state().c_str());
      }
    }
    ++outcomes[name_of(ending)][shown() ? widget_state() + " \"" + result_label() + "\"" : "(hidden)"];
    ++done;
    // Now and then the widget hides by itself before the next press; otherwise the next press
    // comes while it shows its result, as a user in a hurry does it.
    if (random() % 4 == 0) eventually([&] { return !shown(); }, 30s);
    ASSERT_FALSE(app_.wait_exit(0ms).has_value())
        << "the application ended during dictation " << n << " (" << name_of(ending) << "), status "
        << *app_.wait_exit(0ms) << "; seed " << seed << "\n"
        << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
  }
  reading = false;

  // Alive and dictating: one more dictation, whose text reaches the target.
  ASSERT_TRUE(eventually([&] { return !widget_visible(); }, 30s));
  const std::string last = "alive after the soak";
  service_->set_stream_script([&] {
    dev::StreamScript script;
    script.steps.emplace_back(step::WaitText{"session.start"});
    script.steps.emplace_back(step::SendText{msg::started()});
    script.steps.emplace_back(step::WaitBinary{5});
    script.steps.emplace_back(step::SendText{msg::display_change("original", 1, "", last)});
    complete(script.steps, last);
    return script;
  }());
  press("shift+alt+space");
  const std::string typed = TargetWindow::hex(last);
  ASSERT_TRUE(target_->wait_for(
      [&](const std::string& line) { return line.starts_with("text ") && line.ends_with(typed); }, 60s))
      << target_->text();
  press("shift+alt+space");
  EXPECT_TRUE(shows_result("done", "Done", 40s));
  EXPECT_TRUE(app_.keeps_running("widget"));

  const double minutes = std::chrono::duration<double>(Clock::now() - started_at).count() / 60;
  std::printf("\n## Soak: %zu dictations, seed %u, %s\n\n", done, seed,
              composited ? "with a compositing manager" : "without a compositing manager");
  std::printf("- %.1f minutes; %zu state reads; %zu dictations that did not end in time\n", minutes, reads.load(),
              stuck);
  std::printf("- application resident memory: %.1f MB at the start, %.1f MB at the end\n", rss_at_start / 1024.0,
              resident_kb(app_.pid()) / 1024.0);
  std::printf("- alive and dictating at the end: yes\n\n| ending | the widget showed | times |\n| --- | --- | ---: |\n");
  for (const auto& [ending, shown] : outcomes) {
    for (const auto& [what, times] : shown) std::printf("| %s | %s | %d |\n", ending.c_str(), what.c_str(), times);
  }
  EXPECT_EQ(stuck, 0u);
}

}  // namespace
}  // namespace tervo::testing
