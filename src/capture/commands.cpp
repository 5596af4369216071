#include "capture/commands.h"

#include <fmt/format.h>

#include "account/keychain.h"
#include "capture/microphone.h"
#include "delivery/delivery.h"
#include "lib/diag_log.h"
#include "lib/shortcut_commands.h"
#include "live/session.h"
#include "platform/typing_permission.h"
#include "platform/workspace.h"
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

// The cached key, else the signed-in key, else a developer's key; a key read here is cached.
std::optional<std::string> find_api_key(AppContext& app, AppState& state) {
  return state.api_key.with([&](std::optional<std::string>& cached) -> std::optional<std::string> {
    if (cached) return cached;
    auto key = read_api_key(app);
    if (!key) key = read_keychain_text(app, kDevApiKeyAccount);
    if (key) cached = key;
    return key;
  });
}

CommandResult end_capture(CommandInputs& in, LiveInput message) {
  auto state_ptr = in.state();
  if (!state_ptr) return std::unexpected(state_ptr.error());
  AppState& state = **state_ptr;
  AppContext& app = in.app();

  set_stop_keys(app, false);
  // The microphone thread is joined before the session hears of the end, so every frame of the
  // capture is queued ahead of Finish.
  if (stop_stored_capture(state)) play_cue(app, false);
  end_stored_session(state, std::move(message));
  return json_null();
}

}  // namespace

void start_live_session(AppContext& app, std::string key, std::string output, std::uint64_t session_id,
                        Receiver<LiveInput> input) {
  auto task = live_session_task(app, std::move(key), std::move(output), std::move(input), session_id);
  app.runtime().spawn(std::move(task));
}

CommandResult start_capture_command(CommandInputs& in) {
  auto state_ptr = in.state();
  if (!state_ptr) return std::unexpected(state_ptr.error());
  auto output = in.text("output");
  if (!output) return std::unexpected(output.error());
  AppState& state = **state_ptr;
  AppContext& app = in.app();

  // The target stays recorded even when the start fails below.
  const std::optional<std::int32_t> target = app.platform().workspace->frontmost_pid();
  state.target_pid.with([&](std::optional<std::int32_t>& pid) { pid = target; });
  // The user may have moved the cursor since the last dictation: nothing typed is known.
  state.typed_text.with([](TypedText& typed) {
    ++typed.dictation;
    typed.text = std::string();
  });

  // An earlier capture is joined without a cue, its session cancelled.
  stop_stored_capture(state);
  end_stored_session(state, LiveCancel{});

  const auto key = find_api_key(app, state);
  if (!key) {
    diag_log("live: no API key in the Keychain");
    return std::unexpected(std::string("no_key"));
  }

  const std::uint64_t session_id = state.session_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // The microphone first: a capture that cannot start opens no connection to the service. The
  // frames it captures meanwhile wait in the session's channel, as they wait there anyway
  // until the session is connected.
  auto [session, input] = make_channel<LiveInput>();
  auto capture = start_microphone(app, make_frame_sink(session));
  if (!capture) {
    diag_logf("capture failed: {}", capture.error());
    return std::unexpected(capture.error());
  }
  start_live_session(app, *key, *output, session_id, std::move(input));

  diag_logf("capture started; target pid {}; typing allowed {}", debug_pid(target),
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

CommandResult stop_capture_command(CommandInputs& in) { return end_capture(in, LiveFinish{}); }

CommandResult cancel_capture_command(CommandInputs& in) { return end_capture(in, LiveCancel{}); }

}  // namespace tervo
