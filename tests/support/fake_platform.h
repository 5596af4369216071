#pragma once

// In-memory platform services for unit tests. Each records what the application asked of it
// and answers what the test set.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_in.h"
#include "platform/audio_out.h"
#include "platform/device_name.h"
#include "platform/input_synth.h"
#include "platform/keychain.h"
#include "platform/launcher.h"
#include "platform/mic_permission.h"
#include "platform/pasteboard.h"
#include "platform/random_source.h"
#include "platform/typing_permission.h"
#include "platform/workspace.h"

namespace tervo::testing {

class FakeWorkspace : public Workspace {
 public:
  std::optional<FocusedWindow> frontmost() override {
    std::lock_guard lock(mutex);
    return front;
  }
  bool activate(WindowId window) override {
    std::lock_guard lock(mutex);
    activated.push_back(window);
    if (!activation_succeeds) return false;
    // The window comes forward with the process it names, if the test told it one.
    front = FocusedWindow{window, pids.contains(window) ? std::optional(pids.at(window)) : std::nullopt};
    return true;
  }
  std::int32_t own_pid() override { return own; }
  std::optional<std::string> frontmost_class() override {
    std::lock_guard lock(mutex);
    return window_class;
  }
  // Puts a window in front, remembering its process for a later activation.
  void put_in_front(WindowId window, std::optional<std::int32_t> pid) {
    std::lock_guard lock(mutex);
    front = FocusedWindow{window, pid};
    if (pid) pids[window] = *pid;
  }

  std::mutex mutex;
  std::optional<FocusedWindow> front;
  std::map<WindowId, std::int32_t> pids;
  std::optional<std::string> window_class;
  std::int32_t own = 4242;
  bool activation_succeeds = true;
  std::vector<WindowId> activated;
};

class FakeTypingPermission : public TypingPermission {
 public:
  bool is_trusted() override { return trusted.load(); }
  bool is_trusted_with_prompt() override {
    ++prompts;
    return trusted.load();
  }
  std::atomic<bool> trusted{true};
  std::atomic<int> prompts{0};
};

class FakeMicrophonePermission : public MicrophonePermission {
 public:
  std::optional<int> authorization_status() override {
    std::lock_guard lock(mutex);
    return status;
  }
  void request_access(std::function<void(bool)> completion) override {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(completion));
  }
  // Answers the oldest outstanding request, as the user would.
  void answer(bool granted) {
    std::function<void(bool)> completion;
    {
      std::lock_guard lock(mutex);
      if (pending.empty()) return;
      completion = std::move(pending.front());
      pending.pop_front();
    }
    completion(granted);
  }

  std::mutex mutex;
  std::optional<int> status = 3;
  std::deque<std::function<void(bool)>> pending;
};

// What a synthesiser did, in order: "down 55", "up 55", "click 51", "text héllo", "release".
class FakeKeyboardInput : public KeyboardInput {
 public:
  class Synth : public InputSynth {
   public:
    explicit Synth(FakeKeyboardInput& owner) : owner_(owner) {}
    ~Synth() override { owner_.record("release"); }
    std::expected<void, std::string> key_down(VirtualKey key) override { return key_op("down", key); }
    std::expected<void, std::string> key_up(VirtualKey key) override { return key_op("up", key); }
    std::expected<void, std::string> click(VirtualKey key) override { return key_op("click", key); }
    std::expected<void, std::string> type_text(std::string_view text) override {
      return owner_.perform("text " + std::string(text));
    }

   private:
    std::expected<void, std::string> key_op(const char* what, VirtualKey key) {
      return owner_.perform(std::string(what) + " " + std::to_string(static_cast<int>(key)));
    }
    FakeKeyboardInput& owner_;
  };

  std::expected<std::unique_ptr<InputSynth>, std::string> create_synth() override {
    std::lock_guard lock(mutex);
    if (create_failure) return std::unexpected(*create_failure);
    ++created;
    return std::make_unique<Synth>(*this);
  }
  std::uint32_t modifier_flags() override {
    std::lock_guard lock(mutex);
    if (modifier_readings.empty()) return 0;
    auto flags = modifier_readings.front();
    if (modifier_readings.size() > 1) modifier_readings.pop_front();
    return flags;
  }
  bool key_held() override {
    std::lock_guard lock(mutex);
    if (key_held_readings.empty()) return false;
    const bool held = key_held_readings.front();
    if (key_held_readings.size() > 1) key_held_readings.pop_front();
    return held;
  }

  void record(std::string action) {
    std::lock_guard lock(mutex);
    actions.push_back(std::move(action));
  }
  std::expected<void, std::string> perform(std::string action) {
    std::lock_guard lock(mutex);
    actions.push_back(action);
    if (auto it = failures.find(action); it != failures.end()) return std::unexpected(it->second);
    return {};
  }

  std::mutex mutex;
  std::vector<std::string> actions;
  std::map<std::string, std::string> failures;  // action text -> error text
  std::optional<std::string> create_failure;
  std::deque<std::uint32_t> modifier_readings;  // the last one repeats
  std::deque<bool> key_held_readings;           // the last one repeats
  int created = 0;
};

class FakePasteboard : public Pasteboard {
 public:
  bool available() override { return is_available; }
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mutex);
    return text;
  }
  bool write_text(std::string_view new_text) override {
    std::lock_guard lock(mutex);
    writes.emplace_back(new_text);
    if (refuse_writes) {
      text.reset();
      return false;
    }
    text = std::string(new_text);
    return true;
  }
  std::uint64_t request_count() override {
    std::lock_guard lock(mutex);
    return requests;
  }
  // Answers `answer` at once, as if a program had asked right after the keys (or not at all);
  // the limit each wait was given is recorded.
  PasteboardRequest wait_for_request(std::uint64_t seen, std::chrono::milliseconds limit) override {
    std::lock_guard lock(mutex);
    waits.push_back(limit);
    seen_counts.push_back(seen);
    if (answer == PasteboardRequest::Requested) ++requests;
    return answer;
  }

  std::mutex mutex;
  bool is_available = true;
  bool refuse_writes = false;
  std::optional<std::string> text;
  std::vector<std::string> writes;
  std::uint64_t requests = 0;
  PasteboardRequest answer = PasteboardRequest::Requested;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::uint64_t> seen_counts;
};

class FakeKeychain : public Keychain {
 public:
  std::expected<std::string, KeychainError> read(std::string_view service, std::string_view account,
                                                 KeychainUnlock unlock) override {
    std::shared_future<void> held;
    {
      std::lock_guard lock(mutex);
      ++reads;
      unlocks.push_back(unlock);
      held = hold;
    }
    // A keyring waiting for its password, or frozen: the read returns once the test lets go,
    // or after 10 s, so that code reading it on the test's own thread fails rather than hangs.
    if (held.valid()) (void)held.wait_for(std::chrono::seconds(10));
    std::lock_guard lock(mutex);
    if (failure) return std::unexpected(*failure);
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::unexpected(KeychainError::NotFound);
    if (locked && unlock == KeychainUnlock::Ask) answer_prompt();
    if (locked) return std::unexpected(locked_answer);
    return it->second;
  }
  std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                         std::string_view data) override {
    std::lock_guard lock(mutex);
    if (failure) return std::unexpected(*failure);
    if (refused_writes.contains(std::string(account))) return std::unexpected(KeychainError::NoAccess);
    items[{std::string(service), std::string(account)}] = std::string(data);
    return {};
  }
  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex);
    if (failure) return std::unexpected(*failure);
    if (items.erase({std::string(service), std::string(account)}) == 0) {
      return std::unexpected(KeychainError::NotFound);
    }
    return {};
  }

  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<KeychainError> failure;
  std::set<std::string> refused_writes;  // accounts whose writes fail, the rest working
  int reads = 0;
  std::vector<KeychainUnlock> unlocks;  // what each read was allowed, in order
  std::shared_future<void> hold;  // when set, reads wait for it
  // A locked keyring: a read that may unlock it brings up the unlock prompt, which the user
  // answers with the password (`unlock_on_prompt`) or dismisses; a read still locked after
  // that fails with `locked_answer` (Locked; TimedOut for a prompt nobody answers).
  bool locked = false;
  bool unlock_on_prompt = false;
  KeychainError locked_answer = KeychainError::Locked;
  int prompts = 0;

 private:
  void answer_prompt() {
    ++prompts;
    if (unlock_on_prompt) locked = false;
  }
};

class FakeSoundOutput : public SoundOutput {
 public:
  class FakeSound : public Sound {
   public:
    FakeSound(FakeSoundOutput& owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
    void stop() override { owner_.log.push_back("stop " + std::to_string(bytes_)); }
    void play() override { owner_.log.push_back("play " + std::to_string(bytes_)); }

   private:
    FakeSoundOutput& owner_;
    std::size_t bytes_;
  };

  std::expected<std::unique_ptr<Sound>, std::string> make_sound(std::span<const std::uint8_t> wav) override {
    ++made;
    if (failures_left > 0) {
      --failures_left;
      return std::unexpected(std::string("no audio output"));
    }
    return std::make_unique<FakeSound>(*this, wav.size());
  }

  int made = 0;
  int failures_left = 0;
  std::vector<std::string> log;  // "play <size of the wav>", "stop <size>"
};

class FakeLauncher : public Launcher {
 public:
  bool open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    urls.emplace_back(url);
    return opens_urls;
  }
  void open_privacy_pane(std::string_view pane) override {
    std::lock_guard lock(mutex);
    panes.emplace_back(pane);
  }
  bool can_open_privacy_pane(std::string_view pane) override {
    std::lock_guard lock(mutex);
    return std::find(openable.begin(), openable.end(), pane) != openable.end();
  }
  std::mutex mutex;
  std::vector<std::string> urls;  // every address asked for, opened or not
  bool opens_urls = true;         // false: as a desktop without a browser
  std::vector<std::string> panes;
  std::vector<std::string> openable{"Privacy_Microphone", "Privacy_Accessibility"};  // as on macOS
};

class FakeDeviceName : public DeviceName {
 public:
  std::string computer_name() override { return name; }
  std::string name = "Test Computer";
};

// Deterministic bytes 0, 1, 2, ... unless told to fail.
class FakeRandomSource : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> bytes) override {
    ++calls;
    largest_request = std::max(largest_request, bytes.size());
    if (fail) return false;
    for (auto& b : bytes) b = next++;
    return true;
  }
  bool fail = false;
  std::uint8_t next = 0;
  int calls = 0;
  std::size_t largest_request = 0;
};

}  // namespace tervo::testing
