/*
 * Checks the diagnostic log and the frame statistics line. A log line is written only once a path
 * has been set, and that path can be set only once. Each line is Unix seconds to three decimals, a
 * space, then the text. A file above the size limit starts again, and a file whose directory is
 * gone is not recreated. Lines from many threads never interleave. Several tests assert that the
 * path is still unset, or that their own set_log_path succeeds, so they hold only when each test
 * starts with the path unset.
 */
#include "base/diag_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tervo {
namespace {

class DiagLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs and tests apart, and remove_all clears anything
    // an earlier run left behind.
    dir_ = fs::temp_directory_path() / ("tervo-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "diag.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read_all() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  // getline drops the final line feed without adding an empty element, so the count equals the
  // number of lines written.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(read_all());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(DiagLogTest, NothingIsWrittenBeforeThePathIsSetAndNothingIsQueued) {
  ASSERT_FALSE(log_path().has_value());
  diag_log("before the path");
  // The message is dropped rather than held back, so the one line found later proves nothing was
  // queued.
  EXPECT_TRUE(fs::is_empty(dir_));

  ASSERT_TRUE(set_log_path(file_));
  diag_log("after the path");
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("after the path"), std::string::npos);
}

TEST_F(DiagLogTest, ThePathIsSetOnlyOnce) {
  EXPECT_TRUE(set_log_path(file_));
  EXPECT_FALSE(set_log_path(dir_ / "other.log"));
  EXPECT_EQ(log_path(), file_);
  diag_log("line");
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(dir_ / "other.log"));
}

TEST_F(DiagLogTest, LineIsUnixSecondsWithThreeDecimalsThenTheText) {
  set_log_path(file_);
  const auto before = std::chrono::system_clock::now();
  diag_log("launch 0.2.2; typing allowed true");
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(written[0], match, std::regex(R"((\d+\.\d{3}) (.*))")));
  EXPECT_EQ(match[2], "launch 0.2.2; typing allowed true");
  const double stamp = std::stod(match[1]);
  const double expected = std::chrono::duration<double>(before.time_since_epoch()).count();
  // A five-second tolerance covers a slow machine, yet still catches a stamp in the wrong unit or
  // from the wrong clock.
  EXPECT_NEAR(stamp, expected, 5.0);
}

TEST(DiagLogFormat, RoundsToThreeDecimalsAndClampsTimesBeforeTheEpoch) {
  using std::chrono::system_clock;
  const auto at = [](std::chrono::nanoseconds since_epoch) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
  };
  // 1700000000.1236 s rounds up to .124 rather than truncating to .123. Minus five seconds clamps
  // to zero, and empty text still gets its space and line feed.
  EXPECT_EQ(format_log_line("x", at(1'700'000'000'123'600'000ns)), "1700000000.124 x\n");
  EXPECT_EQ(format_log_line("x", at(-5s)), "0.000 x\n");
  EXPECT_EQ(format_log_line("", at(0ns)), "0.000 \n");
}

TEST_F(DiagLogTest, TextWithLineFeedContinuesOnTheNextLine) {
  set_log_path(file_);
  diag_log("first\nsecond");
  const auto content = read_all();
  // The regex runs over the whole file, so an escaped or dropped line feed would fail it.
  ASSERT_TRUE(std::regex_match(content, std::regex(R"(\d+\.\d{3} first\nsecond\n)"))) << content;
}

// A file of exactly kLogSizeLimit bytes is kept and grows. Once it is above the limit, the next
// line replaces the content, leaving one short line.
TEST_F(DiagLogTest, FileAtTheLimitIsAppendedToAndAboveItStartsAgain) {
  set_log_path(file_);
  {
    std::ofstream out(file_, std::ios::binary);
    out << std::string(kLogSizeLimit, 'x');
  }
  diag_log("at the limit");
  const auto grown = fs::file_size(file_);
  EXPECT_GT(grown, kLogSizeLimit);
  EXPECT_EQ(read_all().substr(0, kLogSizeLimit), std::string(kLogSizeLimit, 'x'));

  diag_log("over the limit");
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("over the limit"), std::string::npos);
  EXPECT_LT(fs::file_size(file_), 100u);
}

TEST_F(DiagLogTest, CreatesTheFileReadableAndWritableUnderTheUmask) {
  // The umask is process-wide, so it is restored right after the file is created, whatever the
  // assertion finds. Under 022 the file must come out as 0644.
  const mode_t old_mask = ::umask(022);
  set_log_path(file_);
  diag_log("line");
  ::umask(old_mask);
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(DiagLogTest, DeletedDirectoryDropsLinesAndIsNotRecreated) {
  set_log_path(file_);
  diag_log("kept");
  fs::remove_all(dir_);
  diag_log("dropped");
  // The directory stays absent, so the logger creates no directories of its own.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DiagLogTest, ConcurrentWritersNeverTearALine) {
  set_log_path(file_);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        diag_log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'a' + t));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto written = lines();
  // 8 threads of 200 lines give 1600. Each thread's 40 letters are 'a' + t, a to h. The set of
  // thread:index pairs must also reach 1600, so no line is lost or written twice.
  ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex shape(R"(\d+\.\d{3} thread (\d) line (\d+) ([a-h]{40}))");
  std::set<std::string> seen;
  for (const auto& line : written) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    EXPECT_EQ(match[3].str(), std::string(40, static_cast<char>('a' + std::stoi(match[1]))));
    seen.insert(match[1].str() + ":" + match[2].str());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(FrameStatsLine, FormatsTheWidgetsStatistics) {
  struct Case {
    FrameStats stats;
    const char* expected;
  };
  // 1000 / 16.7 ms gives 60 fps. An average of 0.0 or 0.5 ms shows 1000 fps, so the rate is capped
  // there. 18.24 shows as 18.2, and mic levels 59.6 and 62.4 round to 60 and 62.
  const Case cases[] = {
      {{120, 16.7, 18.24, 1, 59.6},
       "frames 120: avg 16.7 ms (60 fps), p95 18.2 ms, 1 over 25 ms; mic levels 60/s"},
      {{10, 0.0, 0.0, 0, 0.0}, "frames 10: avg 0.0 ms (1000 fps), p95 0.0 ms, 0 over 25 ms; mic levels 0/s"},
      {{10, 0.5, 1.0, 0, 10.0}, "frames 10: avg 0.5 ms (1000 fps), p95 1.0 ms, 0 over 25 ms; mic levels 10/s"},
      {{4000000000u, 40.0, 80.0, 7, 62.4},
       "frames 4000000000: avg 40.0 ms (25 fps), p95 80.0 ms, 7 over 25 ms; mic levels 62/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_frame_stats(c.stats), c.expected);
}

}  // namespace
}  // namespace tervo
