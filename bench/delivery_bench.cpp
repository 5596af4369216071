// Typing into real applications: for each target application (xterm, sakura, GTK, Chromium, Qt,
// Tk) and keyboard layout (us, de, fr), how many characters per second arrive, how many arrive
// wrong, and when the action returns compared with the moment the whole text is visible. Needs
// an X display with a window manager; without DISPLAY the benchmarks skip. Run them in a private
// session:
//   scripts/desktop-session build/bench/tervo_bench --benchmark_filter=TypeText
#include <benchmark/benchmark.h>

#ifdef TERVO_TEXT_WINDOW

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "delivery/delivery.h"
#include "delivery/text_edit.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "platform/linux/input_x11.h"
#include "platform/linux/workspace_x11.h"
#include "support/targets.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tervo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Kind;

// The application over the real X11 adapters.
struct Desktop {
  testing::FakeShell shell;
  testing::FakeTypingPermission typing;
  std::unique_ptr<X11Workspace> workspace;
  std::unique_ptr<X11KeyboardInput> keyboard;
  BuiltInConfig config = create_context(PageAssets{});
  Runtime runtime{1, 1};
  std::unique_ptr<AppContext> context;
  std::string error;

  Desktop() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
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
  }

  // Starts the target and waits until it is in front with its field focused.
  std::unique_ptr<testing::Target> open(Kind kind) {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    auto target = testing::start_target(kind, TERVO_TEXT_WINDOW, runtime_dir ? runtime_dir : "/tmp");
    const auto deadline = Clock::now() + 30s;
    while (!target->ready() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (const auto pid = target->pid()) {
      while (workspace->frontmost_pid() != pid && Clock::now() < deadline) {
        workspace->activate_process(*pid);
        std::this_thread::sleep_for(50ms);
      }
    }
    // The field takes the keyboard once the window is active; Chromium drops the keys it reads
    // for a while after that, so a key that types nothing (Shift) is tapped until one arrives.
    while (!target->field_focused() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (Display* display = XOpenDisplay(nullptr)) {
      const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
      while (!target->keys_arrive() && Clock::now() < deadline) {
        XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, shift, False, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(100ms);
      }
      XCloseDisplay(display);
    }
    return target;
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

// Dictation as it comes: mostly lowercase words with capitals, punctuation, accents, Greek,
// Cyrillic and a few CJK characters (13 distinct characters off a US keyboard).
std::string mixed_text(std::size_t length) {
  const std::string words =
      "Dictated words arrive as text, d\u00e9j\u00e0 vu f\u00fcr \u65e5\u672c and more words. "
      "\u039a\u03b1\u03bb\u03ae \u043c\u0438\u0440! ";
  std::vector<std::string> characters;
  for (const char c : words) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
      characters.back() += c;
    } else {
      characters.emplace_back(1, c);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += characters[i % characters.size()];
  return out;
}

// Text with 200 distinct characters off every keyboard, each twice: far more than the spare key
// codes, so codes go from symbol to symbol all the time.
std::string many_symbols_text(std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const auto cp = static_cast<char32_t>(0x4E00 + (i / 2) % 200);
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Code points that differ between the texts: the edit distance.
std::size_t wrong_characters(const std::string& expected, const std::string& actual) {
  const auto split = [](const std::string& text) {
    std::vector<std::string> out;
    for (const char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !out.empty()) {
        out.back() += c;
      } else {
        out.emplace_back(1, c);
      }
    }
    return out;
  };
  const auto a = split(expected), b = split(actual);
  std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(row, next);
  }
  return row[b.size()];
}

const char* const kLayouts[] = {"us", "de", "fr"};
const char* const kKinds[] = {"xterm", "sakura", "gtk", "chromium", "qt", "tk"};

// Args: target kind, layout, characters, text (0 mixed, 1 many symbols). Each iteration types
// into a freshly started target.
void BM_TypeText(benchmark::State& state) {
  Desktop* d = desktop(state);
  if (!d) return;
  const auto kind = static_cast<Kind>(state.range(0));
  const char* layout = kLayouts[state.range(1)];
  state.SetLabel(std::string(kKinds[state.range(0)]) + " " + layout + (state.range(3) == 1 ? " many symbols" : ""));
  if (std::system(("setxkbmap -layout " + std::string(layout)).c_str()) != 0) {
    state.SkipWithError("setxkbmap failed");
    return;
  }
  const auto length = static_cast<std::size_t>(state.range(2));
  const std::string text = state.range(3) == 1 ? many_symbols_text(length) : mixed_text(length);
  const std::string shown = normalize_nfc(text);
  const std::size_t characters = count_code_points(text);
  double wrong = 0, return_after_visible_ms = 0, visible_seconds = 0;

  for (auto _ : state) {
    state.PauseTiming();
    auto target = d->open(kind);
    // The window in front is the target, as a dictation's start records it.
    const std::optional<FocusedWindow> front = d->workspace->frontmost();
    state.ResumeTiming();

    const auto start = Clock::now();
    InputResult result;
    Clock::time_point returned;
    std::thread action([&] {
      std::optional<std::string> typed = std::string();
      result = type_text_blocking(*d->context, front, 0, text, typed);
      returned = Clock::now();
    });
    std::optional<Clock::time_point> visible;
    const auto deadline = start + 60s;
    while (!visible && Clock::now() < deadline) {
      if (target->holds(shown)) visible = Clock::now();
      std::this_thread::sleep_for(5ms);
    }
    action.join();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    const auto seen = visible.value_or(Clock::now());
    state.SetIterationTime(std::chrono::duration<double>(seen - start).count());
    visible_seconds += std::chrono::duration<double>(seen - start).count();
    return_after_visible_ms += std::chrono::duration<double, std::milli>(returned - seen).count();
    if (!visible) wrong += static_cast<double>(wrong_characters(shown, target->text().value_or("")));
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["chars_per_s"] = static_cast<double>(characters) * iterations / visible_seconds;
  state.counters["wrong_chars"] = wrong;
  state.counters["return_after_visible_ms"] = return_after_visible_ms / iterations;
}

void TypeTextCases(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 6; ++kind) {
    for (int layout = 0; layout < 3; ++layout) b->Args({kind, layout, 400, 0});
  }
  // The long text the return time is judged by, and the text that keeps lending codes anew,
  // into the two targets of the speed goal; the latter also into one that takes no pings.
  for (const int kind : {static_cast<int>(Kind::Gtk), static_cast<int>(Kind::Chromium)}) {
    b->Args({kind, 0, 5000, 0});
    b->Args({kind, 0, 400, 1});
  }
  b->Args({static_cast<int>(Kind::Xterm), 0, 400, 1});
}
BENCHMARK(BM_TypeText)->Apply(TypeTextCases)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tervo

#endif  // TERVO_TEXT_WINDOW
