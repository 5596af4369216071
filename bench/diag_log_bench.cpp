// The cost of one diagnostic log line: a size query, an open, one write and a close.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/diag_log.h"

namespace {

void BM_DiagLogLine(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tervo-bench-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  tervo::set_log_path(dir / "diag.log");
  for (auto _ : state) {
    tervo::diag_log("live: display update out of order");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiagLogLine);

void BM_FormatLogLine(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tervo::format_log_line("capture started; target pid Some(1234); typing allowed true", now));
  }
}
BENCHMARK(BM_FormatLogLine);

}  // namespace
