/*
 * Turns settings-page commands and native keyboard events into changes of the main shortcut's
 * registration, and into events for the settings, setup and widget pages. AppState holds the
 * shared state: hotkey (the current shortcut), shortcut_registered, shortcut_keymap_conflict and
 * recording_shortcut. set_shortcut_command, register_main_shortcut and handle_keyboard_change
 * update the two flags, and only set_shortcut_command changes hotkey; shortcut_ok_command and
 * shortcut_problem_command only read them. Recording is switched by record_shortcut_command and
 * follow_shortcut_recorder, both through apply_shortcut_recorder. handle_shortcut sends presses of
 * the main shortcut and the stop keys to the widget page, placing the widget before showing it.
 */
#include "shortcut/commands.h"

#include <cmath>

#include "app/windows.h"
#include "base/diag_log.h"
#include "settings/commands.h"

namespace tervo {
namespace {

// Dereferences key_code without a check, so each name passed must be a code name in the key table.
// With no modifiers the identifier is the key index alone, e.g. Enter gives 57.
ParsedShortcut stop_key(std::string_view code_name) { return make_shortcut(0, *key_code(code_name)); }

constexpr std::string_view kStopKeys[] = {"Escape", "Enter", "NumpadEnter"};

std::int32_t narrow(std::int64_t value) { return static_cast<std::int32_t>(value); }
std::int64_t half(std::int64_t value) { return value / 2; }  // truncates toward zero

}  // namespace

// Answers with an error word ("not_allowed", "taken", "layout_switch") or the saved settings. The
// settings are written even when nothing was registered anew, so saving the shortcut already held
// rewrites its canonical text.
CommandResult set_shortcut_command(CommandInputs& in) {
  auto state_ptr = in.state();
  if (!state_ptr) return std::unexpected(state_ptr.error());
  auto text = in.text("shortcut");
  if (!text) return std::unexpected(text.error());
  AppState& state = **state_ptr;
  GlobalShortcuts& service = in.app().shell().global_shortcuts();

  auto wanted = validate_shortcut(*text);
  if (!wanted) return std::unexpected(std::string("not_allowed"));
  const ParsedShortcut current = state.hotkey.snapshot();

  // Same shortcut and still registered: the service is not called. The same shortcut after a loss
  // is not held, so it is registered again below.
  const bool already_held = *wanted == current && state.shortcut_registered.load(std::memory_order_relaxed);
  if (!already_held) {
    // A different shortcut that the service already reports as registered is refused as taken
    // before any registration is tried.
    if (*wanted != current && service.is_registered(*wanted)) return std::unexpected(std::string("taken"));
    // The new shortcut is registered before the old one is let go, so a refusal keeps the old.
    if (auto registered = service.register_shortcut(*wanted); !registered) {
      diag_logf("shortcut {} unavailable: {}", *text, registered.error());
      // The page says why: a layout switch on its modifiers is the user's own keyboard setting.
      return std::unexpected(std::string(service.keymap_conflict(*wanted) ? "layout_switch" : "taken"));
    }
    // Only a change of shortcut lets the old one go. Registering the same one again after a loss
    // leaves hotkey as it is.
    if (*wanted != current) {
      (void)service.unregister_shortcut(current);
      state.hotkey.with([&](ParsedShortcut& hotkey) { hotkey = *wanted; });
    }
    // Clearing the conflict flag makes shortcut_problem_command answer null again after an earlier
    // loss.
    state.shortcut_registered.store(true, std::memory_order_relaxed);
    state.shortcut_keymap_conflict.store(false, std::memory_order_relaxed);
  }

  // The parsed form is what gets stored: "Ctrl+ alt + k" is saved as "control+alt+KeyK".
  const Settings updated = change_settings(
      state.settings_store, [&](Settings& settings) { settings.shortcut = canonical_text(*wanted); });
  emit_settings_changed(in.app(), updated);
  return respond_settings(updated);
}

CommandResult shortcut_ok_command(CommandInputs& in) {
  auto state = in.state();
  if (!state) return std::unexpected(state.error());
  return json_answer((*state)->shortcut_registered.load(std::memory_order_relaxed));
}

CommandResult shortcut_problem_command(CommandInputs& in) {
  auto state = in.state();
  if (!state) return std::unexpected(state.error());
  // A held shortcut always answers null, whatever the conflict flag says. Otherwise the reason is
  // the one stored by the last failure.
  if ((*state)->shortcut_registered.load(std::memory_order_relaxed)) return json_null();
  const bool keymap = (*state)->shortcut_keymap_conflict.load(std::memory_order_relaxed);
  return json_answer(std::string(keymap ? "layout_switch" : "taken"));
}

namespace {

// The shortcuts record exactly while the recorder waits and the settings window has the focus;
// every change of either comes here.
void apply_shortcut_recorder(AppContext& app, AppState& state) {
  // recording stays false when the flag is off, when there is no settings window, or when its
  // focus cannot be read.
  bool recording = false;
  if (state.recording_shortcut.load(std::memory_order_relaxed)) {
    auto settings = app.shell().window("settings");
    recording = settings && settings->is_focused().value_or(false);
  }
  // Called on every change, even when the value is the same as before; a failure is only logged.
  if (auto applied = app.shell().global_shortcuts().set_recording(recording); !applied) {
    diag_logf("shortcut recorder: {}", applied.error());
  }
}

// Labels whose key index lies past the table are skipped, and a later label for the same key
// overwrites an earlier one. Key 0 is written under "KeyA".
Json key_labels_json(const std::vector<KeyLabel>& labels) {
  Json object = Json::object();
  const auto names = key_code_names();
  for (const auto& label : labels) {
    if (label.key < names.size()) object[std::string(names[label.key])] = label.text;
  }
  return object;
}

}  // namespace

CommandResult record_shortcut_command(CommandInputs& in) {
  auto state = in.state();
  if (!state) return std::unexpected(state.error());
  auto on = in.boolean("on");
  if (!on) return std::unexpected(on.error());
  (*state)->recording_shortcut.store(*on, std::memory_order_relaxed);
  apply_shortcut_recorder(in.app(), **state);
  return json_null();
}

void follow_shortcut_recorder(AppContext& app, Window& window, const WindowEvent& event) {
  if (window.label() != "settings") return;
  auto state = app.try_state();
  if (!state) return;
  // A replaced page or an ended page process can no longer stop its recorder, so the flag is
  // cleared before applying. A focus change applies with the flag unchanged, and any other event
  // kind returns early.
  if (event.kind == WindowEvent::Kind::PageReplaced || event.kind == WindowEvent::Kind::PageProcessEnded) {
    state->recording_shortcut.store(false, std::memory_order_relaxed);
  } else if (event.kind != WindowEvent::Kind::FocusChanged) {
    return;
  }
  apply_shortcut_recorder(app, *state);
}

void handle_recorded_shortcut(AppContext& app, const ParsedShortcut& shortcut) {
  auto state = app.try_state();
  // A press that was on its way when the recording ended is nobody's.
  if (!state || !state->recording_shortcut.load(std::memory_order_relaxed)) return;
  (void)app.shell().emit_to("settings", "shortcut-pressed", Json(canonical_text(shortcut)).dump());
}

CommandResult key_labels_command(CommandInputs& in) {
  return json_answer(key_labels_json(in.app().shell().global_shortcuts().key_labels()));
}

void handle_keyboard_change(AppContext& app, const KeyboardChange& change) {
  GlobalShortcuts& service = app.shell().global_shortcuts();
  auto state = app.try_state();
  // A non-empty lost list means some registration went away. Only the main shortcut is reported,
  // and only when the service no longer holds it.
  if (!change.lost.empty()) {
    diag_logf("shortcut unavailable: {}", change.error);
    const ParsedShortcut hotkey = state ? state->hotkey.snapshot() : ParsedShortcut{};
    if (state && !service.is_registered(hotkey) &&
        state->shortcut_registered.exchange(false, std::memory_order_relaxed)) {
      const bool keymap = service.keymap_conflict(hotkey).has_value();
      state->shortcut_keymap_conflict.store(keymap, std::memory_order_relaxed);
      (void)app.shell().emit_to("settings", "shortcut-lost", Json(keymap ? "layout_switch" : "taken").dump());
    }
  } else if (change.modifiers_changed && state && !state->shortcut_registered.load(std::memory_order_relaxed) &&
             state->shortcut_keymap_conflict.load(std::memory_order_relaxed)) {
    // The layout switch is gone from the shortcut's modifiers: the shortcut is the user's again.
    const ParsedShortcut hotkey = state->hotkey.snapshot();
    // Registration is tried again only once the service sees no layout conflict. If it still
    // fails, both flags stay as they were, so a later modifier change tries again.
    if (!service.keymap_conflict(hotkey) && service.register_shortcut(hotkey)) {
      state->shortcut_registered.store(true, std::memory_order_relaxed);
      state->shortcut_keymap_conflict.store(false, std::memory_order_relaxed);
      diag_logf("shortcut available again: {}", canonical_text(hotkey));
      (void)app.shell().emit_to("settings", "shortcut-regained", "null");
    }
  }
  // The labels go to both pages on every change, including one that neither lost nor regained the
  // shortcut.
  const std::string labels = key_labels_json(change.labels).dump();
  for (std::string_view page : {"setup", "settings"}) (void)app.shell().emit_to(page, "key-labels", labels);
}

// Unlike set_shortcut_command, nothing is emitted on failure. shortcut_registered is not written,
// and the conflict flag records the reason.
void register_main_shortcut(AppContext& app) {
  AppState& state = app.state();
  const ParsedShortcut hotkey = state.hotkey.snapshot();
  GlobalShortcuts& service = app.shell().global_shortcuts();
  if (auto registered = service.register_shortcut(hotkey); !registered) {
    diag_logf("shortcut unavailable: {}", registered.error());
    state.shortcut_keymap_conflict.store(service.keymap_conflict(hotkey).has_value(), std::memory_order_relaxed);
    return;
  }
  state.shortcut_registered.store(true, std::memory_order_relaxed);
}

// Each key is tried on its own, so one refused key does not keep the others from being registered.
void set_stop_keys(AppContext& app, bool on) {
  GlobalShortcuts& service = app.shell().global_shortcuts();
  for (auto name : kStopKeys) {
    if (on) {
      if (auto registered = service.register_shortcut(stop_key(name)); !registered) {
        diag_logf("stop key unavailable: {}", registered.error());
      }
    } else {
      (void)service.unregister_shortcut(stop_key(name));
    }
  }
}

// Scale 1.0 gives 6; scale 1.25 gives 7.5, which rounds to 8.
std::int32_t widget_margin(double scale_factor) { return static_cast<std::int32_t>(std::round(6.0 * scale_factor)); }

void place_widget(AppContext& app, Window& widget) {
  auto size = widget.outer_size();
  if (!size) return;
  const std::int64_t w = size->width;
  const std::int64_t h = size->height;
  const Settings settings = current_settings(app.state().settings_store);
  Shell& shell = app.shell();

  // The saved place is the widget's horizontal centre and its top or bottom edge. With bottom set,
  // edge_y 1000 and h 40 give top 960, and the monitor is looked up at the widget's centre, y 980.
  if (settings.position) {
    const auto& p = *settings.position;
    const std::int32_t top = narrow(p.bottom ? std::int64_t{p.edge_y} - h : p.edge_y);
    auto holder = shell.monitor_from_point(p.center_x, static_cast<double>(narrow(top + half(h))));
    // Both the lookup and its result are checked: a failed lookup and a point with no monitor both
    // fall through to the default placement.
    if (holder && *holder) {
      (void)widget.set_position({narrow(p.center_x - half(w)), top});
      return;
    }
  }

  std::optional<Monitor> monitor;
  // The cursor's monitor comes first. Without a cursor position, or a monitor under it, the
  // primary monitor is used.
  if (auto cursor = shell.cursor_position()) {
    if (auto under = shell.monitor_from_point(cursor->x, cursor->y)) monitor = *under;
  }
  if (!monitor) {
    auto primary = shell.primary_monitor();
    if (!primary || !*primary) return;
    monitor = *primary;
  }
  const std::int64_t margin = widget_margin(monitor->scale_factor);
  const std::int64_t area_x = monitor->work_area_position.x;
  const std::int64_t area_y = monitor->work_area_position.y;
  const std::int64_t area_w = monitor->work_area_size.width;
  const std::int64_t area_h = monitor->work_area_size.height;
  // Centred horizontally: area_x 0, area_w 1920 and w 300 give x 810. For the bottom, area_y 0,
  // area_h 1040, h 60 and margin 6 give y 974.
  const std::int32_t x = narrow(area_x + half(area_w - w));
  const std::int32_t y =
      narrow(settings.placement == Placement::Top ? area_y + margin : area_y + area_h - h - margin);
  (void)widget.set_position({x, y});
}

void handle_shortcut(AppContext& app, const ParsedShortcut& shortcut, ShortcutState state) {
  // Releases are ignored, so each press acts once.
  if (state == ShortcutState::Released) return;
  const ParsedShortcut main_shortcut = app.state().hotkey.snapshot();
  Shell& shell = app.shell();

  if (shortcut == main_shortcut) {
    auto widget = shell.window("widget");
    if (!widget) return;
    // A page that kept ending loads now; it hears the next press.
    if (reload_page_if_waiting(app, *widget)) return;
    // Placed only while hidden, so a visible widget keeps its position. The toggle event is sent
    // either way.
    if (!widget->is_visible().value_or(false)) {
      place_widget(app, *widget);
      (void)widget->show();
    }
    (void)shell.emit_to("widget", "dictation-toggle", "null");
  } else if (shortcut == stop_key("Escape")) {
    (void)shell.emit_to("widget", "dictation-stop", "null");
  } else if (shortcut == stop_key("Enter") || shortcut == stop_key("NumpadEnter")) {
    (void)shell.emit_to("widget", "dictation-send", "null");
  }
}

}  // namespace tervo
