// How much of a capture's time reaches the session as audio: the product's microphone (SDL's
// capture, our thread and the frame sink) in the private desktop session, in the four shapes of
// a dictation that starts quietly, against two sources, with the machine idle or busy.
//
// Run by hand inside the private session:
//   scripts/desktop-session build/bench/tervo_bench --benchmark_filter=Microphone
// Counters: "sent/capture" is the audio the sink received (frames x 40 ms) over the capture's
// time, from the microphone's start report to the stop request; "first_ms" is when the first
// frame came, "stop_ms" how long the stop took.
//
// Sources: "monitor" is what the tests speak into, a remap of the null sink's monitor, fed by a
// player that connects for the speech; "pipe" is a pipe source that this program feeds at real
// time from before the capture until after it, as a microphone delivers. Load: "busy" runs four
// processes that spin for the whole capture, beside whatever else the machine runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/microphone.h"
#include "platform/linux/audio_sdl_input.h"
#include "platform/linux/sound_sdl.h"
#include "sound/cues.h"
#include "speech_signal.h"
#include "test_app.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tervo::testing::kSpeechRate;

struct Shape {
  const char* name;
  double quiet_s;      // noise floor played ahead of the speech
  double speech_s;
  double held_s;       // nothing played at all before the player connects
  double after_s;      // the capture goes on this long after the speech has been played
};

// The four shapes of the report: the player is there from the start (its quiet lead-in
// played), or connects only once the shortcut has been held.
constexpr Shape kShapes[] = {
    {"2.5 s quiet, 3 s speech, stop at once", 2.5, 3.0, 0.0, 0.0},
    {"2.5 s quiet, 3 s speech, stop 2 s after", 2.5, 3.0, 0.0, 2.0},
    {"1 s quiet, 3 s speech, stop 2 s after", 1.0, 3.0, 0.0, 2.0},
    {"held 2.5 s, then 3 s speech, stop at once", 0.0, 3.0, 2.5, 0.0},
};

std::string session_variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// Spinning processes for the length of a capture.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) {
          asm volatile("" ::: "memory");  // a loop the compiler keeps
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// A pipe source made the default source, fed 10 ms at a time on a real-time schedule with the
// noise floor, until destroyed; the monitor's remap is the default again afterwards.
class PipeSource {
 public:
  PipeSource() {
    fifo_ = std::filesystem::path(session_variable("XDG_RUNTIME_DIR")) / "bench-microphone.fifo";
    std::filesystem::remove(fifo_);  // the module makes the pipe, and holds it open for reading
    module_ = loaded_module("pactl load-module module-pipe-source source_name=bench_pipe file=" + fifo_.string() +
                            " format=s16le rate=16000 channels=1");
    feeder_ = std::thread([this] { feed(); });
    shell("pactl set-default-source bench_pipe");
  }
  ~PipeSource() {
    shell("pactl set-default-source " + session_variable("TERVO_TEST_SOURCE"));
    stop_ = true;
    feeder_.join();
    if (!module_.empty()) shell("pactl unload-module " + module_);
    std::filesystem::remove(fifo_);
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

 private:
  static std::string loaded_module(const std::string& command) {
    std::FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "";
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    std::string index = read ? line : "";
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
  }

  // The sound server reads the pipe only while someone records, so the pipe is kept to one page
  // (128 ms) and what does not fit is dropped: a capture starts with at most that much of the past,
  // as a microphone's hardware buffer holds.
  void feed() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    const auto floor = tervo::testing::make_speech_signal(0.0, 0.0, 1.0).samples;
    const std::size_t block = kSpeechRate / 100;
    const auto start = Clock::now();
    for (std::size_t n = 0; !stop_; ++n) {
      const std::size_t at = (n * block) % (floor.size() - block);
      (void)!::write(fd, floor.data() + at, block * 2);
      std::this_thread::sleep_until(start + (n + 1) * 10ms);
    }
    ::close(fd);
  }

  std::filesystem::path fifo_;
  std::string module_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
};

struct Capture {
  tervo::SdlAudioInput input{"Tervo Dictation bench"};
  tervo::SdlSoundOutput sound;
  tervo::testing::TestApp app;
  tervo::AppContext context{app.shell, platform(), app.config, app.runtime};

  tervo::Platform platform() {
    tervo::Platform p = app.platform();
    p.audio_input = &input;
    return p;
  }
};

struct Outcome {
  double capture_s = 0;
  double sent_s = 0;
  double first_ms = -1;
  double stop_ms = 0;
  bool started = false;
};

// One dictation of the shape: the microphone started and the start cue played, as the product
// does; the speech played into the session's sink; the microphone stopped and joined.
Outcome dictate(Capture& capture, const Shape& shape, const std::filesystem::path& folder) {
  const auto signal = tervo::testing::make_speech_signal(shape.speech_s, shape.quiet_s, 0.0);
  const auto file = folder / "bench-speech.raw";
  std::ofstream(file, std::ios::binary) << tervo::testing::raw_bytes(signal.samples);
  const std::string play = tervo::testing::speech_playback_command(file.string()) + " >/dev/null";

  auto [tx, rx] = tervo::make_channel<tervo::LiveInput>();
  Outcome outcome;
  auto handle = tervo::start_microphone(capture.context, tervo::make_frame_sink(std::move(tx)));
  const auto started = Clock::now();
  if (!handle) return outcome;
  outcome.started = true;
  static const auto cue = capture.sound.make_sound(tervo::START_CUE_WAV);
  if (cue) (*cue)->play();

  std::atomic<std::size_t> frames{0};
  std::atomic<double> first_ms{-1};
  std::thread counter([&] {
    for (;;) {
      if (!rx.recv()) return;  // every sender gone: the capture has ended
      if (frames++ == 0) first_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
  });

  std::this_thread::sleep_until(started + std::chrono::duration<double>(shape.held_s));
  shell(play);  // returns once the player has drained: the speech has been played
  std::this_thread::sleep_for(std::chrono::duration<double>(shape.after_s));
  // The capture lasted until the user asked it to stop; the stop itself may take a moment
  // for the audio still on its way.
  const auto stopped = Clock::now();
  tervo::stop_capture_handle(*handle);
  outcome.capture_s = std::chrono::duration<double>(stopped - started).count();
  outcome.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
  counter.join();
  outcome.sent_s = static_cast<double>(frames) * 0.040;
  outcome.first_ms = first_ms;
  return outcome;
}

void BM_Microphone(benchmark::State& state) {
  if (session_variable("TERVO_TEST_SESSION").empty()) {
    state.SkipWithError("run inside scripts/desktop-session");
    return;
  }
  const Shape& shape = kShapes[state.range(0)];
  const bool pipe = state.range(1) == 1;
  const bool busy = state.range(2) == 1;
  state.SetLabel(std::string(shape.name) + (pipe ? ", pipe" : ", monitor") + (busy ? ", busy" : ", idle"));

  static Capture capture;
  const std::filesystem::path folder = session_variable("XDG_RUNTIME_DIR");
  std::unique_ptr<PipeSource> source;
  if (pipe) source = std::make_unique<PipeSource>();
  Outcome outcome;
  for (auto _ : state) {
    std::unique_ptr<BusyLoops> loops;
    if (busy) loops = std::make_unique<BusyLoops>(4);
    outcome = dictate(capture, shape, folder);
  }
  if (!outcome.started) {
    state.SkipWithError("the microphone did not start");
    return;
  }
  state.counters["sent/capture"] = outcome.sent_s / outcome.capture_s;
  state.counters["capture_s"] = outcome.capture_s;
  state.counters["first_ms"] = outcome.first_ms;
  state.counters["stop_ms"] = outcome.stop_ms;
}

BENCHMARK(BM_Microphone)
    ->ArgNames({"shape", "pipe", "busy"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Unit(benchmark::kSecond);

}  // namespace
