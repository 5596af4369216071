/*
 * Implements the settings commands. Each command first fetches the application state and passes
 * any input error straight back. Updates go through change_settings, which saves the file; the new
 * settings are then sent to the widget window and returned as compact JSON. The position command
 * derives an anchor point from the window's outer geometry and its monitor, and saves it without
 * any event.
 */
#include "settings/commands.h"

#include <algorithm>

namespace tervo {
namespace {

// Halving before the cast keeps every result within int32: the largest length, 4,294,967,295,
// halves to 2,147,483,647.
std::int32_t half(std::uint32_t length) { return static_cast<std::int32_t>(length / 2); }

}  // namespace

CommandResult respond_settings(const Settings& settings) { return serialize_settings(settings); }

void emit_settings_changed(AppContext& app, const Settings& settings) {
  (void)app.shell().emit_to("widget", "settings-changed", serialize_settings(settings));
}

CommandResult get_settings_command(CommandInputs& in) {
  auto state = in.state();
  if (!state) return std::unexpected(state.error());
  return respond_settings(current_settings((*state)->settings_store));
}

CommandResult update_settings_command(CommandInputs& in) {
  auto state = in.state();
  if (!state) return std::unexpected(state.error());
  auto value = in.value("patch");
  if (!value) return std::unexpected(value.error());
  // A repeated key at any of the listed places under "patch" makes parse_patch refuse an object or
  // array patch with "a field is given twice".
  const bool repeated_key = std::ranges::any_of(
      kPatchObjects, [&](std::string_view below) { return in.has_repeated_key("patch", below); });
  auto patch = parse_patch(**value, repeated_key);
  if (!patch) return std::unexpected(in.invalid("patch", patch.error()));

  // Every accepted call saves, announces and answers, even when nothing changed: the file is
  // written before the event goes out and before the answer.
  const Settings updated =
      change_settings((*state)->settings_store, [&](Settings& settings) { apply_patch(settings, *patch); });
  emit_settings_changed(in.app(), updated);
  return respond_settings(updated);
}

Position widget_position(PhysicalPosition origin, PhysicalSize size, const std::optional<Monitor>& monitor) {
  // Wrapping arithmetic in 64 bits narrowed to 32 matches the 32-bit sums without overflow traps.
  auto add = [](std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>(a + b); };
  // Example: origin (100, 700) and size 200×100 on a monitor at y 0 with height 1,080 give
  // center_x 200. The centre y is 750, which is above 540, so the window is anchored at the bottom
  // with edge_y 800.
  const std::int32_t center_x = add(origin.x, half(size.width));
  bool bottom = true;
  if (monitor) {
    const std::int32_t monitor_center_y = add(monitor->position.y, half(monitor->size.height));
    bottom = add(origin.y, half(size.height)) > monitor_center_y;
  }
  const std::int32_t edge_y = bottom ? add(origin.y, size.height) : origin.y;
  return Position{center_x, edge_y, bottom};
}

CommandResult save_widget_position_command(CommandInputs& in) {
  auto window = in.window();
  if (!window) return std::unexpected(window.error());
  auto state = in.state();
  if (!state) return std::unexpected(state.error());

  auto origin = (*window)->outer_position();
  if (!origin) return std::unexpected(origin.error());
  auto size = (*window)->outer_size();
  if (!size) return std::unexpected(size.error());
  auto monitor = (*window)->current_monitor();

  // A monitor lookup that fails is treated like no monitor, so the position is anchored at the
  // bottom.
  const Position position = widget_position(*origin, *size, monitor ? *monitor : std::nullopt);
  // Unlike update_settings_command, no settings-changed event is sent and the answer is JSON null.
  change_settings((*state)->settings_store, [&](Settings& settings) { settings.position = position; });
  return json_null();
}

}  // namespace tervo
