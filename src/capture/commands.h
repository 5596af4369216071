#pragma once

// Starting and ending a dictation on the native side: the widget page calls start_capture
// when the user begins, stop_capture when the user ends normally and cancel_capture when the
// dictation is abandoned. All three run on the main thread; a start whose key is not cached
// reads the keyring on the blocking pool and goes on on the main thread when it answers.

#include <cstdint>
#include <string>

#include "base/capture_types.h"
#include "commands/dispatcher.h"

namespace tervo {

// Starts the streaming session task on the runtime, reading `input`; the task runs detached.
void start_live_session(AppContext& app, std::string key, std::string output, std::uint64_t session_id,
                        Receiver<LiveInput> input);

// Answers the session number, "no_key", "keychain" (the keyring could not be asked),
// "cancelled" (a later start, stop or cancel came while the keyring was read),
// "microphone_timeout" or the microphone's error.
void start_capture_command(CommandInputs& inputs, Responder respond);
CommandResult stop_capture_command(CommandInputs& inputs);
CommandResult cancel_capture_command(CommandInputs& inputs);

// What the two ending commands do, for an end the native side decides (the widget's page is
// gone, or its window was closed): the stop keys let go, the microphone stopped and joined
// (with the stop cue), a start still waiting for the keyring dropped, and the session sent
// `message`. Answers whether a capture was running. Main thread.
bool end_capture(AppContext& app, AppState& state, LiveInput message);

}  // namespace tervo
