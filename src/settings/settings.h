#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/locked.h"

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
};

}  // namespace tervo
