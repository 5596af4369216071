// A dictation while the environment fails under it: a keyring that does not answer, a
// microphone that goes away. The application has to stay responsive and tell the user.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "dictation_fixture.h"

namespace tervo::testing {
namespace {

namespace step = dev::step;
namespace msg = dev::msg;

// The session's keyring daemon, found as the owner of the Secret Service's name. Frozen with
// SIGSTOP for the scope, and let go again however the test ends.
class FrozenKeyring {
 public:
  FrozenKeyring() {
    const auto owner = run_shell(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
    const auto at = owner.out.find("uint32 ");
    if (at != std::string::npos) pid_ = static_cast<pid_t>(std::stol(owner.out.substr(at + 7)));
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = -1;
  }
  ~FrozenKeyring() { thaw(); }
  FrozenKeyring(const FrozenKeyring&) = delete;
  FrozenKeyring& operator=(const FrozenKeyring&) = delete;

  [[nodiscard]] bool frozen() const { return pid_ > 0; }
  void thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The stand-in starts the session, then completes it once the audio has ended.
dev::StreamScript started_then_completed() {
  dev::StreamScript script;
  script.steps = {step::WaitText{"session.start"}, step::SendText{msg::started()}, step::WaitText{"audio.end"},
                  step::SendText{msg::terminal("session.completed", std::nullopt, "audio_end", 1.0)}};
  return script;
}

// How often the text occurs in the log.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// What the application holds that a capture makes: SDL's capture threads, descriptors (a
// capture's connection to the sound server has several) and capture streams in the sound server
// (the session's remap of the sink's monitor has one of its own, owned by no client). The output
// threads of the sound cues are counted apart: a cue's device stays open until it has played.
struct Holdings {
  std::size_t capture_threads = 0;
  std::size_t cue_threads = 0;
  std::size_t descriptors = 0;
  std::size_t client_streams = 0;
  std::map<std::string, int> targets;  // what the descriptors lead to, by kind, for the report
};

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
  return out << h.capture_threads << " SDL capture threads, " << h.cue_threads << " cue output threads, "
             << h.descriptors << " descriptors, " << h.client_streams << " capture streams in the sound server";
}

// What one holds more or less than the other, descriptor by kind.
std::string descriptor_difference(const Holdings& now, const Holdings& before) {
  std::string text;
  std::map<std::string, int> both = before.targets;
  for (const auto& [kind, count] : now.targets) both.try_emplace(kind, 0);
  for (const auto& [kind, count] : both) {
    const auto at = now.targets.find(kind);
    const int difference = (at == now.targets.end() ? 0 : at->second) - count;
    if (difference != 0) text += " " + kind + (difference > 0 ? " +" : " ") + std::to_string(difference);
  }
  return text;
}

Holdings holdings(pid_t pid) {
  Holdings h;
  const fs::path process = fs::path("/proc") / std::to_string(pid);
  for (const auto& task : fs::directory_iterator(process / "task")) {
    const std::string name = read_file(task.path() / "comm");
    if (name.starts_with("SDLAudioC")) ++h.capture_threads;
    if (name.starts_with("SDLAudioP")) ++h.cue_threads;
  }
  for (const auto& fd : fs::directory_iterator(process / "fd")) {
    ++h.descriptors;
    std::error_code error;
    std::string target = fs::read_symlink(fd.path(), error).string();
    // "socket:[1234]" and "anon_inode:[eventfd]" by kind; files by name.
    if (const auto bracket = target.find(":["); bracket != std::string::npos && !target.starts_with("anon_inode")) {
      target.resize(bracket);
    }
    ++h.targets[error ? std::string("(gone)") : target];
  }
  std::istringstream lines(run_shell("pactl list short source-outputs").out);
  for (std::string line; std::getline(lines, line);) {
    // index, source, client, driver, format
    std::istringstream fields(line);
    std::string index, source, client;
    fields >> index >> source >> client;
    if (!client.empty() && client != "-") ++h.client_streams;
  }
  return h;
}

// The application at rest: no cue playing (a cue's device, with its connection to the sound
// server, opens as its sound starts and closes once it has played), no capture, and the same
// number of descriptors over half a second.
Holdings at_rest(pid_t pid) {
  Holdings last = holdings(pid);
  int unchanged = 0;
  eventually(
      [&] {
        const Holdings now = holdings(pid);
        const bool idle = now.cue_threads == 0 && now.capture_threads == 0 && now.client_streams == 0;
        unchanged = idle && now.descriptors == last.descriptors ? unchanged + 1 : 0;
        last = now;
        return unchanged >= 3;
      },
      15s, 200ms);
  return last;
}

class FailingEnvironment : public DictationTest {};

TEST_F(FailingEnvironment, AFrozenKeyringLeavesTheWindowsAnsweringWhileTheKeyIsLookedUp) {
  service_->set_stream_script(started_then_completed());
  write_settings("native");
  store_dev_key();
  start_app();
  open_target(false);

  FrozenKeyring keyring;
  ASSERT_TRUE(keyring.frozen());
  press("shift+alt+space");
  ASSERT_TRUE(eventually([&] { return widget_state() == "listening"; }, 30s));

  // The widget's start_capture now waits for the keyring, and so do the setup page's status
  // and the settings page's address; the main loop answers on all the while.
  app_.eval("settings", "window.email = 'waiting'; __TERVO_IPC__.invoke('account_email').then(e => { window.email = e; }); return 1");
  std::chrono::steady_clock::duration slowest{};
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    const auto asked = std::chrono::steady_clock::now();
    (void)app_.state();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    std::this_thread::sleep_for(20ms);
  }
  // The bound is 100 ms; the margin is for a machine busy with other tests (a read on the main
  // thread would hold it for the keyring's whole time limit).
  EXPECT_LT(slowest, 500ms) << "the main loop took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                            << " ms to answer while the keyring was frozen";
  EXPECT_EQ(log().find("capture started"), std::string::npos) << "the capture started without the key";
  EXPECT_EQ(widget_state(), "listening");

  // Once the keyring answers, the dictation starts with the key it holds.
  keyring.thaw();
  ASSERT_TRUE(wait_log("capture started; target pid Some(" + std::to_string(target_->pid()) + ")")) << log();
  EXPECT_TRUE(eventually([&] { return app_.eval("settings", "return window.email") == Json(nullptr); }));
  press("shift+alt+space");
  ASSERT_TRUE(wait_log("live: ended, completed true, reason audio_end")) << log();
  // Nothing was said, so the widget leaves without a message.
  EXPECT_TRUE(eventually([&] { return !widget_visible(); }, 30s)) << "the widget stayed";
  const auto record = service_->wait_for_stream_end(0, 20s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->authorization, std::string("Bearer ") + kTestKey);
  EXPECT_EQ(log().find("no API key"), std::string::npos);
  EXPECT_TRUE(log_holds_no_secret());
}

TEST_F(FailingEnvironment, AMicrophoneThatGoesAwayMidDictationIsReportedAndNothingCompletes) {
  service_->set_stream_script(started_then_completed());
  write_settings("native");
  store_dev_key();
  start_app();
  open_target(false);
  press("shift+alt+space");
  ASSERT_TRUE(wait_log("capture started; target pid Some(" + std::to_string(target_->pid()) + ")")) << log();
  ASSERT_TRUE(wait_log("live: started in")) << log();

  // The sound server goes away under the capture. (A microphone that is unplugged while
  // others remain is not lost: the sound server moves the stream to another source.)
  const char* pulse = std::getenv("TERVO_TEST_PULSE_PID");
  ASSERT_NE(pulse, nullptr);
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pulse)), SIGKILL), 0);

  ASSERT_TRUE(shows_result("error", "Microphone lost", 30s)) << log();
  EXPECT_EQ(chip_text(), "(hidden)");
  EXPECT_TRUE(log_has_in_order({"capture started", "microphone: lost",
                                "live: ended, completed false, reason microphone_lost"}));
  const auto record = service_->wait_for_stream_end(0, 20s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->count_of("session.cancel"), 1u);
  EXPECT_EQ(record->count_of("audio.end"), 0u);
  EXPECT_EQ(log().find("completed true"), std::string::npos);
  // The stop keys are the user's again.
  EXPECT_TRUE(eventually([&] { return !widget_visible(); }, 30s)) << "the widget stayed";
  EXPECT_TRUE(enter_reaches_the_target());
}

// The service cannot be reached, as for the product build far from its service, while sound
// plays into the microphone: every start fails at once, and the widget stops the capture that
// has only just begun. Each close is over before the widget says why, and twenty failed starts
// leave the application holding what it held after the first.
TEST_F(FailingEnvironment, TwentyStartsThatCannotReachTheServiceEachCloseTheMicrophone) {
  app_.environment["TERVO_TEST_API_BASE"] = "https://127.0.0.1:9";  // nothing listens there
  write_settings("native");
  store_dev_key();
  start_app();
  open_target(false);

  // Played as a media player plays, with about two seconds buffered in the sound server: the
  // microphone (the sink's monitor) then delivers in blocks that far apart.
  const fs::path sound = app_.home() / "sound.raw";
  write_file(sound, raw_bytes(make_speech_signal(120.0).samples));
  const char* sink = std::getenv("TERVO_TEST_SINK");
  ASSERT_NE(sink, nullptr);
  ChildProcess player({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                       std::string("--device=") + sink, sound.string()});
  ASSERT_TRUE(player.started());

  // The first starts make what the application then keeps (the cues' sounds, the sound
  // server's connections for them); from the third on, a start that failed leaves the
  // descriptors as they were.
  constexpr std::size_t kSettled = 3;
  std::optional<Holdings> settled;
  for (std::size_t attempt = 1; attempt <= 20; ++attempt) {
    press("shift+alt+space");
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "capture started") == attempt; }, 30s))
        << "start " << attempt << " did not capture:\n" << log();
    // The service's connect limit is 10 s; the margin is for a busy machine.
    ASSERT_TRUE(shows_result("error", "No connection", 40s)) << "start " << attempt << "\n" << log();
    // The widget tells why only once the capture has stopped: its device is closed by then.
    const Holdings now = holdings(app_.pid());
    EXPECT_EQ(now.capture_threads, 0u) << "after start " << attempt << ": " << now;
    EXPECT_EQ(now.client_streams, 0u) << "after start " << attempt << ": " << now;
    if (attempt == kSettled) settled = at_rest(app_.pid());
  }
  // Half a second unchanged is not always the end of it on a busy machine (once the count read
  // 51 against 44 here, a sound server connection's worth, and never again in runs under load):
  // what is still finishing closes, and comes back to the settled count, while a leak stays.
  Holdings last = at_rest(app_.pid());
  eventually(
      [&] {
        last = at_rest(app_.pid());
        return last.descriptors == settled->descriptors;
      },
      30s, 1s);
  EXPECT_EQ(last.descriptors, settled->descriptors) << "now " << last << "; after start " << kSettled << ": " << *settled
                                                   << "; difference:" << descriptor_difference(last, *settled);
  EXPECT_EQ(occurrences(log(), "live: ended, completed false, reason connection"), 20u) << log();
  EXPECT_EQ(log().find("device close stalled"), std::string::npos) << log();
  EXPECT_TRUE(log_holds_no_secret());
}

}  // namespace
}  // namespace tervo::testing
