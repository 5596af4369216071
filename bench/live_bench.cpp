// Display revisions on long texts, and audio frames through a whole streaming session against
// the in-process stand-in service over real TLS.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_service.h"
#include "live/display.h"
#include "live/session.h"
#include "test_app.h"

namespace {

using tervo::DisplayState;
using Json = nlohmann::json;

// The three edit shapes. Each run of prepared updates uses only one of them.
enum class Edit { AppendWord, ReplaceLastWord, ReplaceInTheMiddle };

// Applies a run of prepared updates to a text of state.range(0) bytes; the text is restored
// (outside the timing) whenever the run is used up.
void apply_updates(benchmark::State& state, Edit edit) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const std::string initial(size, 'a');
  // Each run holds 1000 updates. After that the text and revision chain are rebuilt, so the
  // positions stay valid.
  constexpr std::uint64_t kRun = 1000;
  std::vector<Json> updates;
  // Tracks the text length as it will be after each update, so the next update's positions match
  // it. AppendWord on 1024 bytes inserts at 1024, then at 1029, then at 1034.
  std::uint64_t length = size;
  for (std::uint64_t i = 0; i < kRun; ++i) {
    std::uint64_t start = length;
    std::uint64_t end = length;
    std::string text = " word";
    if (edit == Edit::ReplaceLastWord) {
      // Replaces the last five bytes with five bytes, so the length never changes. The smallest
      // argument, 1024, keeps length - 5 from wrapping.
      start = length - 5;
      text = "drow ";
    } else if (edit == Edit::ReplaceInTheMiddle) {
      // On 1024 bytes this replaces bytes 512 to 517 with "hello" in every update.
      start = length / 2;
      end = start + 5;
      text = "hello";
    }
    // Each update's base_revision is the previous one's revision, so the updates chain in order
    // from 0.
    updates.push_back(Json{{"type", "display.update"}, {"display", "original"}, {"revision", i + 1},
                           {"base_revision", i}, {"start", start}, {"end", end}, {"text", text}});
    // Subtracts the bytes replaced and adds the bytes inserted.
    length = length - (end - start) + text.size();
  }
  DisplayState display{initial, 0, false};
  std::size_t next = 0;
  for (auto _ : state) {
    // Once all updates are used, restoring the starting state lets the first update, whose base is
    // 0, apply again. The restore is kept out of the timing.
    if (next == updates.size()) {
      state.PauseTiming();
      display = DisplayState{initial, 0, false};
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(tervo::apply_display_update(display, updates[next++]));
  }
  // The refusal flag is read only once, after the loop.
  if (display.broken) state.SkipWithError("an update was refused");
}

void BM_DisplayAppendWord(benchmark::State& state) { apply_updates(state, Edit::AppendWord); }
void BM_DisplayReplaceLastWord(benchmark::State& state) { apply_updates(state, Edit::ReplaceLastWord); }
void BM_DisplayReplaceInTheMiddle(benchmark::State& state) { apply_updates(state, Edit::ReplaceInTheMiddle); }
BENCHMARK(BM_DisplayAppendWord)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_DisplayReplaceLastWord)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_DisplayReplaceInTheMiddle)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// The copy of the whole text that every "display" event carries, and its JSON escaping.
void BM_DisplayEventPayload(benchmark::State& state) {
  const tervo::LiveDisplay event{"original", std::string(static_cast<std::size_t>(state.range(0)), 'a')};
  for (auto _ : state) benchmark::DoNotOptimize(tervo::live_event_payload(3, event));
  // Bytes are counted as the text size per iteration, so throughput scales with the copied text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DisplayEventPayload)->Arg(1 << 10)->Arg(64 << 10);

// The stand-in with its CA trusted; made before the application's threads start.
struct TrustedStandIn {
  // Starts the service and writes its CA to a per-process folder. SSL_CERT_FILE is then pointed at
  // that CA so the session's TLS accepts the service. A failed start leaves service null.
  TrustedStandIn() {
    dir = std::filesystem::temp_directory_path() / ("tervo-bench-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto started = tervo::dev::DevService::start();
    if (!started) return;
    service = std::move(*started);
    const auto ca = dir / "ca.pem";
    if (!tervo::dev::write_text_file(ca, service->pki().ca_cert_pem)) return;
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  ~TrustedStandIn() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<tervo::dev::DevService> service;
};

// One session per iteration: state.range(0) frames queued with the Finish, sent after
// "session.started", then the service completes.
void BM_SessionFrames(benchmark::State& state) {
  // Built before TestApp, so SSL_CERT_FILE is set before the application's threads exist.
  TrustedStandIn stand_in;
  if (!stand_in.service) {
    state.SkipWithError("the stand-in service did not start");
    return;
  }
  namespace dev = tervo::dev;
  dev::StreamScript script;
  // The service waits for "session.start" and answers with started. It then waits for "audio.end"
  // and ends with "session.completed".
  script.steps = {dev::step::WaitText{"session.start"}, dev::step::SendText{dev::msg::started()},
                  dev::step::WaitText{"audio.end"}, dev::step::SendText{dev::msg::terminal("session.completed")}};
  stand_in.service->set_stream_script(script);
  tervo::testing::TestApp app;
  tervo::LiveSessionOptions options;
  options.api_base = stand_in.service->api_base();
  const auto frames = state.range(0);
  for (auto _ : state) {
    auto [tx, rx] = tervo::make_channel<tervo::LiveInput>();
    // Every frame and the Finish are queued before the session starts, so it never waits for
    // audio.
    for (std::int64_t i = 0; i < frames; ++i) tx.send(tervo::LiveAudio{std::vector<std::uint8_t>(1280, 1)});
    tx.send(tervo::LiveFinish{});
    auto done = std::make_shared<std::promise<tervo::LiveOutcome>>();
    auto future = done->get_future();
    auto session = tervo::run_live_session(app.context, "bench-key", "native", std::move(rx), 1, options);
    // The completion handler ignores the exception and passes the outcome to the promise. The
    // benchmark thread waits on it at the next line.
    boost::asio::co_spawn(app.runtime.io(), std::move(session),
                          [done](std::exception_ptr, tervo::LiveOutcome outcome) { done->set_value(outcome); });
    if (!future.get().completed) {
      state.SkipWithError("the session did not complete");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
  // At 1280 bytes a frame, 250 frames come to 320000 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frames * 1280);
}
// The work runs on the runtime's threads, so only wall time measures it.
BENCHMARK(BM_SessionFrames)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
