/*
 * Holds the program's command rows and hands them to dispatch_from, with a compile-time check that
 * keeps them in the order the dispatcher's binary search needs. Rows fill CommandEntry by position
 * (name, sync, async, only window, deferred). So start_capture puts its deferred body after an
 * empty window slot, and record_shortcut is tied to the settings page.
 */
#include "commands/table.h"

#include <iterator>

#include "account/account.h"
#include "account/keychain.h"
#include "account/sign_in.h"
#include "capture/commands.h"
#include "delivery/delivery.h"
#include "settings/commands.h"
#include "setup/permissions.h"
#include "shortcut/commands.h"
#include "widget/log_frames.h"
#include "widget/widget_window.h"

namespace tervo {
namespace {

// Sorted by name for the lookup; a row per command of the program.
constexpr CommandEntry kCommands[] = {
    {"account_email", nullptr, &account_email_command},
    {"cancel_capture", &cancel_capture_command, nullptr},
    {"cancel_sign_in", &cancel_sign_in_command, nullptr},
    {"dictation_usage", nullptr, &dictation_usage_command},
    {"finish_setup", &finish_setup_command, nullptr},
    {"fit_widget", &fit_widget_command, nullptr},
    {"get_settings", &get_settings_command, nullptr},
    {"hide_widget", &hide_widget_command, nullptr},
    {"key_labels", &key_labels_command, nullptr},
    {"log_frames", &log_frames_command, nullptr},
    {"log_setup", &log_setup_command, nullptr},
    {"open_credit_packs", &open_credit_packs_command, nullptr},
    {"open_privacy_settings", &open_privacy_settings_command, nullptr},
    {"open_settings", &open_settings_command, nullptr},
    {"paste_text", nullptr, &paste_text_command},
    {"press_enter", nullptr, &press_enter_command},
    {"privacy_panes", &privacy_panes_command, nullptr},
    {"record_shortcut", &record_shortcut_command, nullptr, "settings"},
    {"request_microphone", &request_microphone_command, nullptr},
    {"save_widget_position", &save_widget_position_command, nullptr},
    {"set_shortcut", &set_shortcut_command, nullptr},
    {"setup_status", nullptr, &setup_status_command},
    {"shortcut_ok", &shortcut_ok_command, nullptr},
    {"shortcut_problem", &shortcut_problem_command, nullptr},
    {"sign_in_listening", &sign_in_listening_command, nullptr},
    {"sign_out", nullptr, &sign_out_command},
    {"start_capture", nullptr, nullptr, {}, &start_capture_command},
    {"start_sign_in", &start_sign_in_command, nullptr},
    {"stop_capture", &stop_capture_command, nullptr},
    {"type_text", nullptr, &type_text_command},
    {"typing_allowed", &typing_allowed_command, nullptr},
    {"update_settings", &update_settings_command, nullptr},
    {"watch_permissions", &watch_permissions_command, nullptr},
};

constexpr bool sorted_by_name() {
  for (size_t i = 1; i < std::size(kCommands); ++i) {
    // Strict less-than, so a repeated name fails the check as well as a row out of order.
    // "stop_capture" placed before "start_capture" fails, since "sta" sorts below "sto".
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
// Evaluated at compile time, so an unsorted or duplicated table does not build, rather than making
// lookups miss.
static_assert(sorted_by_name(), "keep kCommands sorted by name");

}  // namespace

// A view of the static array, valid for the life of the program.
std::span<const CommandEntry> command_table() { return kCommands; }

// Answers false only when no row has the name; every matched call, refused or not, answers true.
bool dispatch_command(AppContext& app, CommandCall& call) { return dispatch_from(kCommands, app, call); }

}  // namespace tervo
