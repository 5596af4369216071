#pragma once

// The main shortcut and the stop keys: changing the shortcut from the settings page, its
// registration at start-up, and turning presses into events for the widget page. The native
// side never starts or stops a capture on a key press; the widget page decides.

#include "commands/dispatcher.h"
#include "shell/global_shortcuts.h"

namespace tervo {

CommandResult set_shortcut_command(CommandInputs& inputs);
CommandResult shortcut_ok_command(CommandInputs& inputs);
// Why the main shortcut is not held: null while it is, "layout_switch" when the keyboard's
// layout switch takes its modifiers, "taken" otherwise (another application holds it).
CommandResult shortcut_problem_command(CommandInputs& inputs);

// The settings page's recorder starts ("on" true) or stops waiting for a press. While it waits
// and its window has the focus, the global shortcuts record: the application keeps its own
// shortcuts (the main shortcut and the stop keys), but their presses, and those of
// combinations other clients hold, go to the page ("shortcut-pressed") instead of starting
// or stopping a dictation.
CommandResult record_shortcut_command(CommandInputs& inputs);

// The settings window's focus changes and replaced pages: the shortcuts work as usual again
// when the window loses the focus (hidden, or another window in front) and for good when its
// page is gone, so no recorder that can no longer end keeps them.
void follow_shortcut_recorder(AppContext& app, Window& window, const WindowEvent& event);

// A press the global shortcuts recorded: to the settings page as its shortcut text, which the
// page sets as it would set a press in its own window.
void handle_recorded_shortcut(AppContext& app, const ParsedShortcut& shortcut);

// What the keyboard layout prints on the writing keys: a JSON object from code name to text.
CommandResult key_labels_command(CommandInputs& inputs);

// The keyboard changed: the pages get the keys' new labels ("key-labels"), and a main shortcut
// that the change took away is logged and reported to the settings page at once
// ("shortcut-lost" with the reason, "layout_switch" or "taken"), as shortcut_ok answers from
// then on. One lost to a layout switch on its modifiers is registered again once a change
// takes the switch off them ("shortcut-regained").
void handle_keyboard_change(AppContext& app, const KeyboardChange& change);

// Start-up: registers the main shortcut held in AppState; a refusal is logged and leaves
// shortcut_registered false.
void register_main_shortcut(AppContext& app);

// Registers (on) or unregisters (off) Escape, Enter and NumpadEnter without modifiers.
void set_stop_keys(AppContext& app, bool on);

// Every press and release of a registered shortcut, on the main thread.
void handle_shortcut(AppContext& app, const ParsedShortcut& shortcut, ShortcutState state);

// Where the widget goes when the main shortcut shows it: the saved place when a monitor still
// holds it, else centred on the work area of the cursor's (or the primary) monitor, 6 points
// from its bottom or top edge. Does nothing when no place can be found.
void place_widget(AppContext& app, Window& widget);

// 6 x scale, rounded half away from zero.
std::int32_t widget_margin(double scale_factor);

}  // namespace tervo
