/*
 * Maps a window class to the paste shortcut and the erase unit of that application. The class is
 * lower-cased and looked up in three fixed name lists, checked in order. A class that is absent or
 * in no list gets the default TargetKeys: Ctrl+V and erases_code_points false.
 */
#include "delivery/target_keys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace tervo {
namespace {

// Terminals whose Ctrl+Shift+V pastes the clipboard (VTE-based ones among them).
constexpr std::array kClipboardTerminals = {
    std::string_view("alacritty"),       std::string_view("cool-retro-term"),
    std::string_view("deepin-terminal"), std::string_view("gnome-terminal"),
    std::string_view("gnome-terminal-server"), std::string_view("guake"),
    std::string_view("kgx"),             std::string_view("kitty"),
    std::string_view("konsole"),         std::string_view("lxterminal"),
    std::string_view("mate-terminal"),   std::string_view("org.gnome.console"),
    std::string_view("org.gnome.ptyxis"), std::string_view("org.wezfurlong.wezterm"),
    std::string_view("qterminal"),       std::string_view("roxterm"),
    std::string_view("sakura"),          std::string_view("st-256color"),
    std::string_view("terminator"),      std::string_view("terminology"),
    std::string_view("tilda"),           std::string_view("tilix"),
    std::string_view("xfce4-terminal"),  std::string_view("yakuake"),
};

// Terminals with no default key for the clipboard; Shift+Insert pastes the selection.
constexpr std::array kSelectionTerminals = {
    std::string_view("xterm"), std::string_view("uxterm"), std::string_view("urxvt"),
    std::string_view("rxvt"),  std::string_view("kterm"),
};

// Tk text widgets move and delete by code point.
constexpr std::array kCodePointEditors = {std::string_view("tk")};

// An exact, case-sensitive match; target_keys passes an already lower-cased name, so the list
// entries have to be lower case to ever match.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TargetKeys target_keys(std::optional<std::string_view> window_class) {
  if (!window_class) return {};
  std::string name(*window_class);
  // The cast to unsigned char keeps bytes of 0x80 and above from reaching tolower as negative
  // values; for example "Org.Gnome.Console" becomes "org.gnome.console".
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // The lists are tried in order and the first one holding the name decides.
  if (listed(kClipboardTerminals, name)) return {PasteKeys::CommandShiftV, true};
  if (listed(kSelectionTerminals, name)) return {PasteKeys::ShiftHelp, true};
  // Tk keeps the ordinary Ctrl+V and differs only in erasing by code point.
  if (listed(kCodePointEditors, name)) return {PasteKeys::CommandV, true};
  return {};
}

}  // namespace tervo
