/*
 * Reads, writes and edits the settings. parse_settings accepts an object keyed by name or an array
 * in field order. It refuses the whole document on a repeated key, a bad value or a surplus
 * element, while missing fields keep their defaults. read_settings_file and save_settings move the
 * text to and from disk; saving goes through a temporary file that is renamed into place.
 * SettingsStore holds the path and the current value. change_settings edits the value through
 * current.with and then saves it, and parse_patch with apply_patch turns a command's partial
 * update into such an edit.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tervo {
namespace {

// A name's index is the enum value: read_member casts the index to the enum and mode_name indexes
// back, so the order must match the enums.
constexpr std::array<std::string_view, 3> kModeNames = {"native", "english", "both"};
constexpr std::array<std::string_view, 2> kPlacementNames = {"bottom", "top"};
// This order gives the index read_field switches on and the element order of the array form; for
// example, element 3 of an array is the position.
constexpr std::array<std::string_view, 6> kSettingsKeys = {"mode",     "placement", "color",
                                                             "position", "shortcut",  "setup_done"};

// An enumeration member: its name as a string, or an object whose single key is the name and
// whose value is null.
template <class Enum, size_t N>
std::optional<Enum> read_member(const Json& value, const std::array<std::string_view, N>& names) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::nullopt;
  }
  // Example: {"top": null} with kPlacementNames gives index 1. A name that matches none, including
  // one in another case, gives none.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

std::optional<std::int32_t> read_int32(const Json& value) {
  // Unsigned values are tested first so that a huge one is compared as uint64 rather than read as
  // int64. Floating-point numbers, even 3.0, are neither kind and give none.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

// "position": null, or an object (any order, other keys skipped, all three required, none
// repeated) or an array of exactly the three values.
bool read_position(const Json& value, const ParsedJson& document, const std::string& pointer,
                   std::optional<Position>& out) {
  // An explicit null clears any saved position.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  const Json* center_x = nullptr;
  const Json* edge_y = nullptr;
  const Json* bottom = nullptr;
  if (value.is_object()) {
    // A repeat can only be seen through the document's list of repeated key paths, such as
    // "/position/bottom"; finding one rejects the position.
    for (const char* key : {"center_x", "edge_y", "bottom"}) {
      const auto& repeats = document.repeated_keys;
      if (std::find(repeats.begin(), repeats.end(), pointer + "/" + key) != repeats.end()) return false;
    }
    auto field = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    center_x = field("center_x");
    edge_y = field("edge_y");
    bottom = field("bottom");
  } else if (value.is_array() && value.size() == 3) {
    center_x = &value[0];
    edge_y = &value[1];
    bottom = &value[2];
  } else {
    return false;
  }
  // out is assigned only after every check passes, so a rejected position leaves it as it was.
  if (!center_x || !edge_y || !bottom || !bottom->is_boolean()) return false;
  auto x = read_int32(*center_x);
  auto y = read_int32(*edge_y);
  if (!x || !y) return false;
  out = Position{*x, *y, bottom->get<bool>()};
  return true;
}

// One field of the settings by its index in declaration order.
bool read_field(size_t index, const Json& value, const ParsedJson& document, const std::string& pointer,
                Settings& settings) {
  // Cases follow kSettingsKeys: mode, placement, color, position, shortcut, setup_done.
  switch (index) {
    case 0: {
      // The object form of a member has a single key; a repeat is a second key.
      if (document.has_repeated_key_in(pointer)) return false;
      auto mode = read_member<Mode>(value, kModeNames);
      if (!mode) return false;
      settings.mode = *mode;
      return true;
    }
    case 1: {
      if (document.has_repeated_key_in(pointer)) return false;
      auto placement = read_member<Placement>(value, kPlacementNames);
      if (!placement) return false;
      settings.placement = *placement;
      return true;
    }
    // Any string is taken as the colour here; valid_color is applied only to patches.
    case 2:
      if (!value.is_string()) return false;
      settings.color = value.get<std::string>();
      return true;
    case 3:
      return read_position(value, document, pointer, settings.position);
    case 4:
      if (!value.is_string()) return false;
      settings.shortcut = value.get<std::string>();
      return true;
    case 5:
      if (!value.is_boolean()) return false;
      settings.setup_done = value.get<bool>();
      return true;
  }
  // parse_settings never passes an index above 5, because array documents longer than
  // kSettingsKeys are refused first.
  return false;
}

// Dumping a JSON string value adds the quotes and escapes, so the text can be spliced into the
// formats below.
std::string json_string(std::string_view text) { return Json(std::string(text)).dump(); }

// The pretty form's indentation assumes it is nested one level deep, as in
// serialize_settings_pretty.
std::string position_json(const std::optional<Position>& position, bool pretty) {
  if (!position) return "null";
  if (!pretty) {
    return fmt::format(R"({{"center_x":{},"edge_y":{},"bottom":{}}})", position->center_x, position->edge_y,
                       position->bottom);
  }
  return fmt::format("{{\n    \"center_x\": {},\n    \"edge_y\": {},\n    \"bottom\": {}\n  }}", position->center_x,
                     position->edge_y, position->bottom);
}

// How an error text names a value that is no member of an enumeration: a name is quoted, the
// one key of an object form likewise, and anything else only by its kind, so that a deeply
// nested value is never written out.
std::string variant_text(const Json& value) {
  // For example, "green" is written with its quotes, {"x": 1} as "x", and an array only by its
  // kind name.
  if (value.is_string()) return json_string(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) return json_string(value.begin().key());
  return json_kind_name(value);
}

// Accepts 1 to 32 characters of ASCII a–z or '-': "dark-blue" passes, while "Blue" and "" fail.
bool valid_color(std::string_view color) {
  return !color.empty() && color.size() <= 32 &&
         std::all_of(color.begin(), color.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

}  // namespace

// Indexes by the enum's value, in the order of kModeNames and kPlacementNames.
std::string_view mode_name(Mode mode) { return kModeNames[static_cast<size_t>(mode)]; }
std::string_view placement_name(Placement placement) { return kPlacementNames[static_cast<size_t>(placement)]; }

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  const Json& root = parsed->value;
  Settings settings;
  if (root.is_object()) {
    // A known top-level key given twice rejects the document even when both values are valid.
    // Repeats of unknown keys are not checked, and unknown keys are ignored.
    for (const auto& key : kSettingsKeys) {
      const std::string path = "/" + std::string(key);
      if (std::find(parsed->repeated_keys.begin(), parsed->repeated_keys.end(), path) !=
          parsed->repeated_keys.end()) {
        return std::nullopt;
      }
    }
    for (size_t i = 0; i < kSettingsKeys.size(); ++i) {
      auto it = root.find(kSettingsKeys[i]);
      if (it == root.end()) continue;
      if (!read_field(i, *it, *parsed, "/" + std::string(kSettingsKeys[i]), settings)) return std::nullopt;
    }
    return settings;
  }
  if (root.is_array()) {
    // Example: ["english", "top"] sets mode and placement and keeps the other defaults; seven
    // elements are refused.
    if (root.size() > kSettingsKeys.size()) return std::nullopt;
    for (size_t i = 0; i < root.size(); ++i) {
      // The pointer of an element is its index, so a position given as element 3 has its repeats
      // looked up under "/3/center_x" and the like.
      if (!read_field(i, root[i], *parsed, "/" + std::to_string(i), settings)) return std::nullopt;
    }
    return settings;
  }
  return std::nullopt;
}

std::optional<std::string> read_settings_file(const std::filesystem::path& file_path) {
  // Looked at before it is opened, so that a FIFO or a device behind the name is never
  // opened at all; checked again once open, in case the name changed in between.
  struct stat status {};
  if (::stat(file_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting if a FIFO took the name after the stat. O_NOCTTY keeps
  // a terminal device from becoming the controlling terminal.
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  // Only files strictly smaller than kSettingsFileLimit are read.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) < kSettingsFileLimit) {
    // One byte more than allowed is asked for, so a file that grew since is caught.
    std::string content(kSettingsFileLimit, '\0');
    std::size_t length = 0;
    bool failed = false;
    // Reads until the buffer is full, end of file is reached, or an error occurs; an interrupted
    // read is retried.
    while (length < content.size()) {
      const ssize_t n = ::read(fd, content.data() + length, content.size() - length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      length += static_cast<std::size_t>(n);
    }
    // Filling the whole buffer means the file reached the limit, which gives none. With limit L,
    // L−1 bytes are accepted and L bytes are refused.
    if (!failed && length < kSettingsFileLimit) {
      content.resize(length);
      text = std::move(content);
    }
  }
  ::close(fd);
  return text;
}

// Without a config directory the store is only in memory, and save_settings then does nothing.
SettingsStore load_settings(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return SettingsStore(std::nullopt, Settings{});
  auto file_path = *config_dir / "settings.json";
  const auto text = read_settings_file(file_path);
  // An unreadable or invalid file gives the defaults but keeps the path, so the next change
  // overwrites the file.
  if (!text) return SettingsStore(std::move(file_path), Settings{});
  return SettingsStore(std::move(file_path), parse_settings(*text).value_or(Settings{}));
}

Settings current_settings(SettingsStore& store) { return store.current.snapshot(); }

// The edited value is returned out of with and saved afterwards. A save failure is silent, and the
// new value is returned and kept either way.
Settings change_settings(SettingsStore& store, const std::function<void(Settings&)>& change) {
  Settings snapshot = store.current.with([&](Settings& settings) {
    change(settings);
    return settings;
  });
  save_settings(store.file_path, snapshot);
  return snapshot;
}

void mark_setup_done(SettingsStore& store) {
  change_settings(store, [](Settings& settings) { settings.setup_done = true; });
}

void save_settings(const std::optional<std::filesystem::path>& file_path, const Settings& settings) {
  if (!file_path) return;
  std::error_code ignored;
  // Errors are ignored here; if the directory is still missing, the open below fails and ends the
  // save.
  std::filesystem::create_directories(file_path->parent_path(), ignored);

  const std::string text = serialize_settings_pretty(settings);
  auto temporary = *file_path;
  // "settings.json" becomes "settings.json.tmp", in the same directory as the target.
  temporary.replace_extension("json.tmp");

  // O_TRUNC makes a temporary left by an earlier failed save start empty; the mode 0666 is subject
  // to the umask.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string_view rest = text;
  bool written = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin forever.
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename: after a crash the name holds the old or the new text, never an
  // empty file.
  if (written && ::fsync(fd) != 0) written = false;
  ::close(fd);
  // On failure the real file is left untouched, and the temporary may remain.
  if (!written) return;
  // A rename within one directory replaces the target in one step; errors are ignored.
  std::filesystem::rename(temporary, *file_path, ignored);
}

// Keys appear in kSettingsKeys order. Mode and placement names are fixed words written unescaped,
// while colour and shortcut go through json_string.
std::string serialize_settings(const Settings& s) {
  return fmt::format(R"({{"mode":"{}","placement":"{}","color":{},"position":{},"shortcut":{},"setup_done":{}}})",
                     mode_name(s.mode), placement_name(s.placement), json_string(s.color),
                     position_json(s.position, false), json_string(s.shortcut), s.setup_done);
}

// This is the file form; parse_settings reads it back at load.
std::string serialize_settings_pretty(const Settings& s) {
  return fmt::format(
      "{{\n  \"mode\": \"{}\",\n  \"placement\": \"{}\",\n  \"color\": {},\n  \"position\": {},\n"
      "  \"shortcut\": {},\n  \"setup_done\": {}\n}}",
      mode_name(s.mode), placement_name(s.placement), json_string(s.color), position_json(s.position, true),
      json_string(s.shortcut), s.setup_done);
}

// Null leaves mode, placement or colour unchanged. reset_position needs a boolean, and null is
// refused. An array patch such as [null, "top"] sets only the placement.
std::expected<Patch, std::string> parse_patch(const Json& value, bool repeated_key) {
  constexpr std::array<std::string_view, 4> kKeys = {"mode", "placement", "color", "reset_position"};
  Patch patch;
  auto read = [&](size_t index, const Json& v) -> std::expected<void, std::string> {
    switch (index) {
      case 0:
        if (v.is_null()) return {};
        if (auto mode = read_member<Mode>(v, kModeNames)) {
          patch.mode = *mode;
          return {};
        }
        return std::unexpected(fmt::format("unknown variant {}, expected one of `native`, `english`, `both`",
                                           variant_text(v)));
      case 1:
        if (v.is_null()) return {};
        if (auto placement = read_member<Placement>(v, kPlacementNames)) {
          patch.placement = *placement;
          return {};
        }
        return std::unexpected(fmt::format("unknown variant {}, expected `bottom` or `top`", variant_text(v)));
      case 2:
        if (v.is_null()) return {};
        if (!v.is_string()) {
          return std::unexpected(fmt::format("invalid type: {}, expected a string", json_kind_name(v)));
        }
        patch.color = v.get<std::string>();
        return {};
      case 3:
        if (!v.is_boolean()) {
          return std::unexpected(fmt::format("invalid type: {}, expected a boolean", json_kind_name(v)));
        }
        patch.reset_position = v.get<bool>();
        return {};
    }
    return {};
  };

  // A repeat refuses an object or array patch before any field is read; other types still get the
  // type error below.
  if (repeated_key && (value.is_object() || value.is_array())) {
    return std::unexpected(std::string("a field is given twice"));
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // An unknown key refuses the whole patch, whereas parse_settings skips unknown keys.
      const auto found = std::find(kKeys.begin(), kKeys.end(), it.key());
      if (found == kKeys.end()) {
        return std::unexpected(fmt::format("unknown field `{}`, expected one of `mode`, `placement`, `color`, "
                                           "`reset_position`",
                                           it.key()));
      }
      if (auto ok = read(static_cast<size_t>(found - kKeys.begin()), it.value()); !ok) {
        return std::unexpected(ok.error());
      }
    }
    return patch;
  }
  if (value.is_array()) {
    // Example: five elements give "invalid length 5, expected at most 4 elements".
    if (value.size() > kKeys.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected at most 4 elements", value.size()));
    }
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto ok = read(i, value[i]); !ok) return std::unexpected(ok.error());
    }
    return patch;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected a patch object or array", json_kind_name(value)));
}

void apply_patch(Settings& settings, const Patch& patch) {
  if (patch.mode) settings.mode = *patch.mode;
  // Setting a placement, even the current one, also clears the saved position.
  if (patch.placement) {
    settings.placement = *patch.placement;
    settings.position.reset();
  }
  // A colour that fails valid_color, such as "Red", is dropped without error, and the patch still
  // counts as accepted.
  if (patch.color && valid_color(*patch.color)) settings.color = *patch.color;
  // reset_position false leaves the position as it is.
  if (patch.reset_position) settings.position.reset();
}

}  // namespace tervo
