// Typing into a real window: how long a type_text action takes until its text is visible in
// the target, and how many characters per second that makes. Needs an X display with a
// window manager; without DISPLAY the benchmarks skip. Run them in a private session:
//   scripts/desktop-session build/bench/tervo_bench --benchmark_filter=TypeText
#include <benchmark/benchmark.h>

#ifdef TERVO_TEXT_WINDOW

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "delivery/delivery.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "lib/app_context.h"
#include "platform/linux/input_x11.h"
#include "platform/linux/workspace_x11.h"
#include "support/target_window.h"

namespace tervo {
namespace {

using namespace std::chrono_literals;

// The application over the real X11 adapters, with a target window in front.
struct Desktop {
  testing::FakeShell shell;
  testing::FakeTypingPermission typing;
  std::unique_ptr<X11Workspace> workspace;
  std::unique_ptr<X11KeyboardInput> keyboard;
  BuiltInConfig config = create_context(PageAssets{});
  Runtime runtime{1, 1};
  std::unique_ptr<AppContext> context;
  std::unique_ptr<testing::TargetWindow> target;
  std::string typed;  // what the field holds
  std::string error;

  bool typed_empty_seen(std::size_t from) {
    return target->wait_for([](const std::string& l) { return l == "cleared"; }, 5s, {}, from).has_value();
  }

  Desktop() {
    auto opened_workspace = X11Workspace::open();
    auto opened_keyboard = X11KeyboardInput::open();
    if (!opened_workspace || !opened_keyboard) {
      error = !opened_workspace ? opened_workspace.error() : opened_keyboard.error();
      return;
    }
    workspace = std::move(*opened_workspace);
    keyboard = std::move(*opened_keyboard);
    Platform platform;
    platform.workspace = workspace.get();
    platform.typing = &typing;
    platform.keyboard = keyboard.get();
    context = std::make_unique<AppContext>(shell, platform, config, runtime);

    ::setenv("NO_AT_BRIDGE", "1", 1);
    target = std::make_unique<testing::TargetWindow>(TERVO_TEXT_WINDOW);
    if (!target->wait_for([](const std::string& l) { return l == "ready"; }, 10s)) {
      error = "the target window did not open";
      return;
    }
    for (int i = 0; i < 100 && workspace->frontmost_pid() != target->pid(); ++i) {
      workspace->activate(target->pid());
      std::this_thread::sleep_for(50ms);
    }
    if (workspace->frontmost_pid() != target->pid()) error = "the target window did not come to the front";
  }
};

Desktop* desktop(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set: run inside scripts/desktop-session");
    return nullptr;
  }
  static Desktop shared;
  if (!shared.error.empty()) {
    state.SkipWithError(shared.error.c_str());
    return nullptr;
  }
  return &shared;
}

// Types the text after what the field holds; answers the seconds until the field showed it,
// and the seconds until the action itself was over (the keymap settled, the backlog gone).
std::pair<double, double> type_and_watch(Desktop& d, const std::string& text, benchmark::State& state) {
  const std::size_t from = d.target->report_count();
  const auto start = std::chrono::steady_clock::now();
  InputResult result;
  std::chrono::steady_clock::time_point returned;
  std::thread action([&] {
    std::optional<std::string> typed;
    result = type_text_blocking(*d.context, d.target->pid(), 0, text, typed);
    returned = std::chrono::steady_clock::now();
  });
  d.typed += text;
  const auto seen = d.target->wait_for_text(d.typed, 20s, {}, from);
  action.join();
  if (!result) state.SkipWithError(result.error().c_str());
  if (!seen) state.SkipWithError("the text did not arrive whole");
  const auto visible = seen ? *seen : returned;
  return {std::chrono::duration<double>(visible - start).count(),
          std::chrono::duration<double>(returned - start).count()};
}

std::string sample_text(std::size_t length) {
  // Mostly lowercase words, as dictation produces, with capitals, accents and a CJK pair.
  const std::string words = "Dictated words arrive as text, d\u00e9j\u00e0 vu f\u00fcr \u65e5\u672c and more words ";
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if ((static_cast<unsigned char>(words[i]) & 0xC0) == 0x80) {
      characters.back() += words[i];
    } else {
      characters.emplace_back(1, words[i]);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += characters[i % characters.size()];
  return out;
}

void BM_TypeTextUntilVisible(benchmark::State& state) {
  Desktop* d = desktop(state);
  if (!d) return;
  const std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
  const std::size_t characters = count_code_points(text);
  double action_seconds = 0;
  for (auto _ : state) {
    // An empty field each time: a long one costs the target more per character than us.
    const std::size_t before_clear = d->target->report_count();
    d->target->send("clear");
    d->typed.clear();
    if (!d->typed_empty_seen(before_clear)) {
      state.SkipWithError("the target did not clear its field");
      break;
    }
    const auto [visible, done] = type_and_watch(*d, text, state);
    state.SetIterationTime(visible);
    action_seconds += done;
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(characters * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["action_ms"] = benchmark::Counter(action_seconds * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TypeTextUntilVisible)->Arg(12)->Arg(80)->Arg(400)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace tervo

#endif  // TERVO_TEXT_WINDOW
