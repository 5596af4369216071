#include "capture/commands.h"

#include <boost/asio/post.hpp>
#include <memory>

#include <fmt/format.h>

#include "account/keychain.h"
#include "base/diag_log.h"
#include "capture/microphone.h"
#include "delivery/delivery.h"
#include "live/session.h"
#include "platform/typing_permission.h"
#include "platform/workspace.h"
#include "shortcut/commands.h"
#include "sound/cues.h"

namespace tervo {
namespace {

// Stops the stored capture, if any, while its lock is held: the main thread waits for the
// microphone thread to end. Answers whether there was one.
bool stop_stored_capture(AppState& state) {
  return state.capture.with([](std::optional<CaptureHandle>& capture) {
    if (!capture) return false;
    stop_capture_handle(*capture);
    capture.reset();
    return true;
  });
}

// Takes the stored session sender out and sends it the message; a session that has ended
// drops it.
void end_stored_session(AppState& state, LiveInput message) {
  state.live_tx.with([&](std::optional<Sender<LiveInput>>& sender) {
    if (!sender) return;
    sender->send(std::move(message));
    sender.reset();
  });
}

// What the keyring gave for a capture: the key, or whether it could not be asked at all.
struct KeyLookup {
  std::optional<std::string> key;
  std::optional<KeychainError> unavailable;
};

// The signed-in key, else a developer's key. A keyring that cannot be asked (locked, refused,
// frozen) is not asked a second time, and is told apart from one without a key. A dictation is
// the user's own action: a locked keyring asks for its password again.
KeyLookup read_capture_key(AppContext& app) {
  for (const std::string_view account : {kApiKeyAccount, kDevApiKeyAccount}) {
    auto key = read_keychain_entry(app, account, KeyringReader::User);
    if (key) return {std::move(*key), std::nullopt};
    if (keychain_unavailable(key.error())) return {std::nullopt, key.error()};
  }
  return {};
}

// On the blocking pool: the cached key, else the keyring's, which is then cached. The lock is
// held across the reads, so a sign-in that clears the cache meanwhile waits for them.
KeyLookup find_api_key(AppContext& app, AppState& state) {
  return state.api_key.with([&](std::optional<std::string>& cached) -> KeyLookup {
    if (cached) return {cached, std::nullopt};
    KeyLookup found = read_capture_key(app);
    if (found.key) cached = found.key;
    return found;
  });
}

CommandResult end_capture_command(CommandInputs& in, LiveInput message) {
  auto state_ptr = in.state();
  if (!state_ptr) return std::unexpected(state_ptr.error());
  end_capture(in.app(), **state_ptr, std::move(message));
  return json_null();
}

}  // namespace

bool end_capture(AppContext& app, AppState& state, LiveInput message) {
  // A start still waiting for the keyring is over too.
  state.capture_generation.fetch_add(1, std::memory_order_relaxed);

  set_stop_keys(app, false);
  // The microphone thread is joined before the session hears of the end, so every frame of the
  // capture is queued ahead of Finish.
  const bool stopped = stop_stored_capture(state);
  if (stopped) play_cue(app, false);
  end_stored_session(state, std::move(message));
  return stopped;
}

void start_live_session(AppContext& app, std::string key, std::string output, std::uint64_t session_id,
                        Receiver<LiveInput> input) {
  auto task = live_session_task(app, std::move(key), std::move(output), std::move(input), session_id);
  app.runtime().spawn(std::move(task));
}

namespace {

// The rest of a start once the key is known, on the main thread: the session, the microphone,
// the cue and the stop keys.
CommandResult begin_capture(AppContext& app, AppState& state, const std::string& key, const std::string& output,
                            const std::optional<FocusedWindow>& target) {
  const std::uint64_t session_id = state.session_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // The microphone first: a capture that cannot start opens no connection to the service. The
  // frames it captures meanwhile wait in the session's channel, as they wait there anyway
  // until the session is connected.
  auto [session, input] = make_channel<LiveInput>();
  // A microphone that goes away ends the session as a failure of the capture, so the widget
  // says so instead of waiting for speech that cannot come.
  MicLost on_lost = [lost = session] { lost.send(LiveFailure{"microphone_lost"}); };
  auto capture = start_microphone(app, make_frame_sink(session), std::move(on_lost));
  if (!capture) {
    diag_logf("capture failed: {}", capture.error());
    return std::unexpected(capture.error());
  }
  start_live_session(app, key, output, session_id, std::move(input));

  diag_logf("capture started; target pid {}; typing allowed {}", debug_window(target),
            app.platform().typing->is_trusted());
  play_cue(app, true);
  set_stop_keys(app, true);
  state.capture.with([&](std::optional<CaptureHandle>& stored) {
    if (stored) stop_capture_handle(*stored);
    stored = std::move(*capture);
  });
  state.live_tx.with([&](std::optional<Sender<LiveInput>>& stored) { stored = std::move(session); });
  return json_answer(session_id);
}

CommandResult without_key(const KeyLookup& found) {
  if (found.unavailable) {
    diag_logf("keychain: unavailable: {}", keychain_error_text(*found.unavailable));
    return std::unexpected(std::string("keychain"));
  }
  diag_log("live: no API key in the Keychain");
  return std::unexpected(std::string("no_key"));
}

}  // namespace

void start_capture_command(CommandInputs& in, Responder respond) {
  auto state_ptr = in.state();
  if (!state_ptr) return respond(std::unexpected(state_ptr.error()));
  auto output = in.text("output");
  if (!output) return respond(std::unexpected(output.error()));
  std::shared_ptr<AppState> state = *state_ptr;
  AppContext& app = in.app();

  // The target stays recorded even when the start fails below.
  const std::optional<FocusedWindow> target = app.platform().workspace->frontmost();
  state->target.with([&](std::optional<FocusedWindow>& recorded) { recorded = target; });
  // The user may have moved the cursor since the last dictation: nothing typed is known.
  state->typed_text.with([](TypedText& typed) {
    ++typed.dictation;
    typed.text = std::string();
  });

  // An earlier capture is joined without a cue, its session cancelled.
  stop_stored_capture(*state);
  end_stored_session(*state, LiveCancel{});
  const std::uint64_t generation = state->capture_generation.fetch_add(1, std::memory_order_relaxed) + 1;

  // A cached key starts the capture at once. Otherwise the keyring is read on the blocking
  // pool (a locked keyring waits for its password, a frozen one for the time limit) while the
  // main thread goes on; so does a cache whose lock such a read holds.
  auto cached = state->api_key.try_with([](std::optional<std::string>& key) { return key; });
  if (cached && *cached) return respond(begin_capture(app, *state, **cached, *output, target));

  asio::post(app.runtime().blocking_pool(), [&app, state, generation, output = std::move(*output), target,
                                              respond]() mutable {
    KeyLookup found = find_api_key(app, *state);
    const bool handed = app.shell().run_on_main_thread([&app, state, generation, found = std::move(found),
                                                        output = std::move(output), target, respond] {
      // A later start, stop or cancel came meanwhile: this start is over before it began. Said
      // in the log, with the keyring's failure, or the dictation would leave no trace at all.
      if (state->capture_generation.load(std::memory_order_relaxed) != generation) {
        if (found.unavailable) diag_logf("keychain: unavailable: {}", keychain_error_text(*found.unavailable));
        diag_log("capture not started: ended while the keyring was read");
        return respond(std::unexpected(std::string("cancelled")));
      }
      if (!found.key) return respond(without_key(found));
      respond(begin_capture(app, *state, *found.key, output, target));
    });
    if (!handed) respond(std::unexpected(std::string("cancelled")));  // the event loop has ended
  });
}

CommandResult stop_capture_command(CommandInputs& in) { return end_capture_command(in, LiveFinish{}); }

CommandResult cancel_capture_command(CommandInputs& in) { return end_capture_command(in, LiveCancel{}); }

}  // namespace tervo
