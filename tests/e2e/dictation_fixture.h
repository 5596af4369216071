#pragma once

// One dictation with every real part: the test build of the executable pointed at the stand-in
// service (in this process, over TLS from a CA made for the test), its own home directory with
// the setup done, a key in the keyring, a text window of its own in front, keys from xdotool and
// speech played into the private session's sound server at real-time pace.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_under_test.h"
// Xlib names an event type ClientMessage; the stand-in names what a client sent so.
#undef ClientMessage
#include "dev_service.h"
#include "processes.h"
#include "speech_signal.h"
#include "support/target_window.h"

namespace tervo::testing {

// The key stored for the dictations: it must never show up in a log.
inline constexpr const char* kTestKey = TERVO_E2E_KEY;
inline const fs::path kArtifacts = TERVO_E2E_ARTIFACTS;

inline std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // A parameterised case's names hold slashes; the name is a file name.
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = dev::DevService::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service_ = std::move(*started);
    const fs::path ca = app_.home() / "service-ca.pem";
    write_file(ca, service_->pki().ca_cert_pem);
    app_.environment["TERVO_TEST_API_BASE"] = service_->api_base();
    app_.environment["SSL_CERT_FILE"] = ca.string();
    // Cases that share a desktop session (a run outside ctest) share its keyring too.
    for (const char* entry : {"dictation-key", "dev-api-key"}) {
      run_shell(std::string("secret-tool clear service io.tervo.dictation username ") + entry + " 2>&1");
    }
  }

  // Keeps the diagnostic log for the check over every log the tests wrote.
  void TearDown() override {
    std::error_code ignored;
    fs::create_directories(kArtifacts / "logs", ignored);
    fs::copy_file(app_.log_file(), kArtifacts / "logs" / (test_name() + ".diag.log"),
                  fs::copy_options::overwrite_existing, ignored);
  }

  // The settings file of a user who has finished the setup.
  void write_settings(const std::string& mode) {
    write_file(app_.config_dir() / "settings.json", finished_setup_settings(mode));
  }

  // The developer's key, stored the way the README tells a developer to.
  static void store_dev_key() {
    const auto stored = run_shell(std::string("printf '%s' '") + kTestKey +
                                  "' | secret-tool store --label='Tervo Dictation dev key' "
                                  "service io.tervo.dictation username dev-api-key");
    ASSERT_EQ(stored.status, 0) << stored.out;
  }

  void start_app() {
    app_.start();
    ASSERT_TRUE(app_.page_ready("widget"));
    ASSERT_TRUE(wait_log("launch " TERVO_E2E_VERSION "; typing allowed true"));
  }

  // The target application, in front. The settings window came up first; the target, shown
  // after it, takes the focus.
  void open_target(bool multiline) {
    std::vector<std::string> options;
    if (multiline) options.emplace_back("--multiline");
    target_ = std::make_unique<TargetWindow>(TERVO_TEXT_WINDOW, options);
    ASSERT_TRUE(target_->wait_for([](const std::string& line) { return line == "ready"; }, 20s));
    const std::string pid = std::to_string(target_->pid());
    ASSERT_TRUE(eventually([&] {
      const auto active = run_shell("xdotool getactivewindow getwindowpid 2>/dev/null");
      return active.status == 0 && active.out.find(pid) == 0;
    })) << "the target window never came to the front";
  }

  static void press(const std::string& keys) { ASSERT_EQ(std::system(("xdotool key " + keys).c_str()), 0); }

  // Once a dictation is over the stop keys are the user's again: Enter reaches the target.
  ::testing::AssertionResult enter_reaches_the_target() {
    const int before = target_->count("activate");
    if (std::system("xdotool key Return") != 0) return ::testing::AssertionFailure() << "xdotool failed";
    if (eventually([&] { return target_->count("activate") == before + 1; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "Enter did not reach the target: the stop keys are still held";
  }

  // Once this holds, the target has handled every key sent to it before and this process has
  // read what it reported of them: it answered a ping (a client reads its X events in order),
  // then a line on its input (its reports come out in order). For the checks that nothing
  // more was typed.
  ::testing::AssertionResult target_caught_up() {
    XDisplay display;
    if (!display.client_caught_up(target_->pid())) return ::testing::AssertionFailure() << "no answer to a ping";
    const std::size_t from = target_->report_count();
    target_->send("stall 0");  // answered at once with "stalling"
    if (!target_->wait_for([](const std::string& line) { return line == "stalling"; }, 20s, {}, from)) {
      return ::testing::AssertionFailure() << "no answer on its input";
    }
    return ::testing::AssertionSuccess();
  }

  // ----- the widget

  std::string widget(const std::string& expression) {
    try {
      const Json value = app_.eval("widget", "return " + expression);
      return value.is_string() ? value.get<std::string>() : value.dump();
    } catch (const std::exception& error) {
      return std::string("(") + error.what() + ")";
    }
  }
  std::string widget_state() { return widget("document.documentElement.dataset.state"); }
  std::string result_label() { return widget("document.getElementById('result-label').textContent"); }
  std::string chip_text() {
    return widget("(c => c.hidden ? '(hidden)' : c.textContent)(document.getElementById('action'))");
  }
  bool widget_visible() { return app_.window("widget")["visible"] == true; }

  // Waits for the widget to show the result; false with the widget's last state otherwise.
  ::testing::AssertionResult shows_result(const std::string& state, const std::string& label,
                                          std::chrono::milliseconds limit = 25s) {
    if (eventually([&] { return widget_state() == state && result_label() == label; }, limit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the widget shows state " << widget_state() << " with \"" << result_label()
                                         << "\"";
  }

  // A picture of the window (the widget's unless named), kept with the test's artefacts, once
  // it has come to rest: its page's animations over (a result first widens the widget's
  // window, then narrows it when the pill's animation ends) and, unless it moves by design
  // (the level bars while listening), painted: two captures in a row the same. A result shows
  // for a second and a half; a window that hides before it has come to rest is not pictured
  // (with a note), since the picture is for people to look at and never compared.
  void screenshot(const std::string& name, const std::string& label = "widget", bool still = true) {
    XDisplay display;
    Json window;
    bool hidden = false;
    std::vector<std::uint32_t> last;
    const bool ready = eventually([&] {
      window = app_.window(label);
      if (window["visible"] != true) return hidden = true;
      const bool rest = label == "widget" ? app_.widget_at_rest() : app_.page_at_rest(label);
      if (!rest || !still) {
        last.clear();
        return rest;
      }
      auto now = display.window_pixels(window["xid"].get<unsigned long>());
      const bool drawn = std::adjacent_find(now.begin(), now.end(), std::not_equal_to<>()) != now.end();
      const bool same = drawn && now == last;
      last = std::move(now);
      return same;
    });
    if (hidden) {
      std::fprintf(stderr, "no picture %s: the %s window hid first\n", name.c_str(), label.c_str());
      return;
    }
    EXPECT_TRUE(ready) << "the " << label << " window never came to rest for its picture " << name;
    fs::create_directories(kArtifacts);
    // Written aside and then moved into place, so a picture is always whole.
    const fs::path file = kArtifacts / (name + ".png");
    const fs::path taking = app_.home() / (name + ".png");
    const auto taken = run_shell("import -window " + std::to_string(window["xid"].get<std::uint64_t>()) + " '" +
                                 taking.string() + "' 2>&1");
    if (taken.status != 0 && app_.window(label)["visible"] != true) {
      std::fprintf(stderr, "no picture %s: the %s window hid meanwhile\n", name.c_str(), label.c_str());
      return;
    }
    EXPECT_EQ(taken.status, 0) << taken.out;
    EXPECT_TRUE(fs::exists(taking) && fs::file_size(taking) > 0) << taking;
    std::error_code error;
    const fs::path part = kArtifacts / (name + ".png." + std::to_string(::getpid()));
    fs::copy_file(taking, part, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(part, file, error);
    EXPECT_FALSE(error) << error.message();
  }

  // ----- the log

  std::string log() { return read_file(app_.log_file()); }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // The log holds the lines in this order (each a part of a line).
  ::testing::AssertionResult log_has_in_order(const std::vector<std::string>& parts) {
    const std::string text = log();
    std::size_t from = 0;
    for (const auto& part : parts) {
      const auto at = text.find(part, from);
      if (at == std::string::npos) {
        return ::testing::AssertionFailure() << "no \"" << part << "\" (in this order) in the log:\n" << text;
      }
      from = at + part.size();
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult log_holds_no_secret() {
    const std::string text = log();
    for (const std::string& secret : {std::string(kTestKey), std::string("Bearer ")}) {
      if (text.find(secret) != std::string::npos) {
        return ::testing::AssertionFailure() << "the log holds \"" << secret << "\":\n" << text;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // ----- speech

  // Plays the signal into the null sink whose monitor is the default source, at real-time
  // pace; the future is ready when the last sample has been played.
  std::future<CommandOutput> speak(const SpeechSignal& signal) {
    const fs::path file = app_.home() / "speech.raw";
    write_file(file, raw_bytes(signal.samples));
    const std::string command = speech_playback_command(file.string());
    return std::async(std::launch::async, [command] { return run_shell(command); });
  }

  AppUnderTest app_;
  std::unique_ptr<dev::DevService> service_;
  std::unique_ptr<TargetWindow> target_;
};

// ----- what the service received

// The frames of a stream, in the order they arrived.
inline std::vector<const dev::ClientMessage*> frames_of(const dev::StreamRecord& record) {
  std::vector<const dev::ClientMessage*> frames;
  for (const auto& message : record.messages) {
    if (message.kind == dev::ClientMessage::Kind::Binary) frames.push_back(&message);
  }
  return frames;
}

// The stream opened the session in the mode, then carried only whole frames of the spoken
// audio, in order, at the microphone's pace, and ended the audio after the last one.
inline void expect_streamed_speech(const dev::StreamRecord& record, const std::string& mode,
                                   const SpeechSignal& spoken) {
  ASSERT_FALSE(record.messages.empty());
  EXPECT_EQ(record.target, "/v2/dictation/stream");
  EXPECT_EQ(record.authorization, std::string("Bearer ") + kTestKey);
  EXPECT_EQ(record.messages.front().text, R"({"channels":1,"format":"pcm_s16le","output":")" + mode +
                                              R"(","sample_rate":16000,"type":"session.start"})");
  EXPECT_EQ(record.count_of("session.start"), 1u);
  EXPECT_EQ(record.count_of("audio.end"), 1u);
  EXPECT_EQ(record.count_of("session.cancel"), 0u);

  std::optional<std::size_t> last_frame;
  std::optional<std::size_t> audio_end;
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    const auto& message = record.messages[i];
    if (message.kind == dev::ClientMessage::Kind::Binary) {
      last_frame = i;
      EXPECT_EQ(message.size, 1280u) << "frame at message " << i;
    }
    if (message.type == "audio.end") audio_end = i;
  }
  ASSERT_TRUE(last_frame && audio_end);
  EXPECT_GT(*audio_end, *last_frame) << "audio.end came before the last frame";
  // The session says goodbye with a Close frame without status or reason.
  EXPECT_EQ(record.messages.back().kind, dev::ClientMessage::Kind::Close);
  EXPECT_EQ(record.messages.back().close_code, 0);

  const auto frames = frames_of(record);
  const double spoken_seconds = static_cast<double>(spoken.speech_end) / kSpeechRate;
  ASSERT_GE(frames.size(), static_cast<std::size_t>(spoken_seconds * 25)) << "too few frames";

  // The pace: frames held while the session opened arrive in a burst, so count from half a
  // second after the first one.
  const auto first_at = frames.front()->at;
  const auto steady =
      std::find_if(frames.begin(), frames.end(), [&](const auto* f) { return f->at - first_at >= 500ms; });
  ASSERT_NE(steady, frames.end());
  const double span = std::chrono::duration<double>(frames.back()->at - (*steady)->at).count();
  const double per_second = static_cast<double>(frames.end() - steady - 1) / span;
  EXPECT_NEAR(per_second, 25.0, 3.0) << "frames per second over " << span << " s";

  // The order: the loudness of the received frames follows that of the spoken syllables.
  std::vector<double> received;
  for (const auto* frame : frames) received.push_back(frame_loudness(frame->data));
  const auto syllables = block_envelope(spoken.samples, spoken.lead_in, spoken.speech_end);
  const auto match = match_envelope(received, syllables);
  std::string loudness;
  for (const double value : received) loudness += std::to_string(std::lround(value)) + " ";
  ASSERT_TRUE(match.has_value()) << "fewer frames than the speech lasted; their loudness: " << loudness;
  EXPECT_GT(match->correlation, 0.9) << "the received frames do not follow the spoken signal (best at frame "
                                     << match->offset << "); their loudness: " << loudness;

  // The start cue plays into the same sound server once the microphone runs, so the frames
  // before the speech carry it, far above the speaker's noise floor.
  const auto before_speech = received.begin() + static_cast<std::ptrdiff_t>(match->offset);
  EXPECT_GT(before_speech == received.begin() ? 0.0 : *std::max_element(received.begin(), before_speech), 1000.0)
      << "the start cue was not heard; the frames' loudness: " << loudness;
}

}  // namespace tervo::testing
