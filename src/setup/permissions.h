#pragma once

// The typing and microphone permissions and the first-run setup commands behind the setup
// and settings pages.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "commands/dispatcher.h"

namespace tervo {

enum class MicPermission { Allowed, Denied, Undecided };

// From the system's authorisation status: 3 allowed, 0 undecided, any other value denied; a
// system without the audio media type counts as undecided.
MicPermission mic_permission(AppContext& app);
// "Allowed", "Denied", "Undecided": the names in log lines.
std::string_view mic_permission_name(MicPermission permission);
// "allowed", "denied", "undecided": the names the pages see.
std::string_view mic_permission_json_name(MicPermission permission);

// Whether the application may synthesise keystrokes now.
bool typing_allowed(AppContext& app);

inline constexpr std::chrono::milliseconds kPermissionPollInterval{500};

// The body of a watcher thread: polls both permissions until the watch generation moves on
// from `generation` or `stop` asks it to end; reports every change to the setup page and
// brings it forward on a grant.
void watch_permissions_loop(AppContext& app, std::uint64_t generation,
                            std::chrono::milliseconds interval = kPermissionPollInterval, std::stop_token stop = {});

// The completion of the system's microphone prompt.
void on_microphone_access(AppContext& app, bool granted);

// Opens a privacy pane of the system settings by name; reports nothing.
void open_privacy_pane(AppContext& app, std::string_view name);

// Whether the setup hook may mark the setup done without asking: a service key is stored,
// typing is allowed and the microphone is authorised (checked in that order, stopping at the
// first that fails).
bool setup_can_complete_without_asking(AppContext& app);

// The setup hook's automatic completion: when the setup is not done and it can complete
// without asking, marks it done (saved, no event) and logs "setup: already set up". Answers
// whether it did.
bool complete_setup_without_asking(AppContext& app);

// The same as the setup hook runs it: the keyring is read on the blocking pool, and `then`
// runs on the main thread once the setup is decided (at once when it is done already).
void complete_setup_without_asking_then(AppContext& app, std::function<void()> then);

CommandResult typing_allowed_command(CommandInputs& inputs);
// {"typing", "microphone", "email", "tray_host"}: the two permissions, the signed-in address
// (read on the blocking pool, never on the main thread) and whether anything on the desktop
// shows the tray icon.
asio::awaitable<CommandResult> setup_status_command(CommandInputs inputs);
CommandResult watch_permissions_command(CommandInputs& inputs);
CommandResult request_microphone_command(CommandInputs& inputs);
CommandResult open_privacy_settings_command(CommandInputs& inputs);
// The panes of open_privacy_settings that have something to open on this system, in the order
// "accessibility", "microphone": a JSON array of their names.
CommandResult privacy_panes_command(CommandInputs& inputs);
CommandResult log_setup_command(CommandInputs& inputs);
CommandResult finish_setup_command(CommandInputs& inputs);

}  // namespace tervo
