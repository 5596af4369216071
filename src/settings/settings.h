#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/locked.h"

namespace tervo {

enum class Mode { Native, English, Both };
enum class Placement { Bottom, Top };

// The widget's saved place, in physical pixels.
struct Position {
  std::int32_t center_x = 0;
  std::int32_t edge_y = 0;  // the bottom edge when `bottom`, else the top edge
  bool bottom = false;
  friend bool operator==(const Position&, const Position&) = default;
};

// The user's preferences, in the order their keys are written.
struct Settings {
  Mode mode = Mode::Native;
  Placement placement = Placement::Bottom;
  std::string color = "sand";
  std::optional<Position> position;
  std::string shortcut = "shift+alt+Space";
  bool setup_done = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings in force and where they are saved.
struct SettingsStore {
  std::optional<std::filesystem::path> file_path;  // none: nothing is ever written
  Locked<Settings> current;

  SettingsStore() = default;
  SettingsStore(std::optional<std::filesystem::path> path, Settings settings)
      : file_path(std::move(path)), current(std::move(settings)) {}
  // Moving takes a snapshot: only done while the store is not yet shared.
  SettingsStore(SettingsStore&& other) : file_path(std::move(other.file_path)), current(other.current.snapshot()) {}
};

// A partial change of the settings sent by the pages.
struct Patch {
  std::optional<Mode> mode;
  std::optional<Placement> placement;
  std::optional<std::string> color;
  bool reset_position = false;
  friend bool operator==(const Patch&, const Patch&) = default;
};

std::string_view mode_name(Mode mode);
std::string_view placement_name(Placement placement);

// The settings file "settings.json" in the configuration directory (none when the directory
// cannot be determined). The file is read whole (read_settings_file); any failure gives the
// defaults, silently.
SettingsStore load_settings(const std::optional<std::filesystem::path>& config_dir);

// The largest settings file read: anything as long or longer is a damaged file.
inline constexpr std::size_t kSettingsFileLimit = 1024 * 1024;

// The whole text of the settings file, read without ever blocking: only a regular file under
// kSettingsFileLimit bytes is read. None for a missing file, any other kind of file (a FIFO,
// a device, a directory, also behind a symbolic link), a longer one, and a read failure.
std::optional<std::string> read_settings_file(const std::filesystem::path& file_path);

// The strict reading of the file's content: every failure discards the whole file.
std::optional<Settings> parse_settings(std::string_view text);

// A copy taken under the lock.
Settings current_settings(SettingsStore& store);

// Applies the change under the lock, then saves a copy of the result (after the lock is
// released) and answers it. Every settings change goes through here.
Settings change_settings(SettingsStore& store, const std::function<void(Settings&)>& change);

// Sets setup_done and saves; no event.
void mark_setup_done(SettingsStore& store);

// Writes the snapshot: the directory is created when missing, the text goes to
// "settings.json.tmp", is flushed to disk and renamed over "settings.json", so that a crash
// leaves the old or the new file. Every failure is ignored.
void save_settings(const std::optional<std::filesystem::path>& file_path, const Settings& settings);

// Compact JSON, keys in declaration order: answers and the "settings-changed" payload.
std::string serialize_settings(const Settings& settings);
// The file's written form: two-space indent, no newline after the final brace.
std::string serialize_settings_pretty(const Settings& settings);

// The objects of a patch, as JSON pointers below the patch, in which a key named twice makes it
// invalid: the patch itself and the object form of its mode or placement (an array patch's
// elements included).
inline constexpr std::array<std::string_view, 5> kPatchObjects = {"", "/mode", "/placement", "/0", "/1"};

// Reads a patch from a JSON object or array; `repeated_key` says that a key was named twice in
// one of kPatchObjects. The text says what is wrong.
std::expected<Patch, std::string> parse_patch(const Json& value, bool repeated_key);

// Applies a patch: mode; placement (which clears the position); a colour of 1 to 32 bytes of
// a-z and "-" (anything else is dropped silently); reset_position.
void apply_patch(Settings& settings, const Patch& patch);

}  // namespace tervo
