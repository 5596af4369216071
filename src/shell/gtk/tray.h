#pragma once

// The tray icon and its menu, as an Ayatana AppIndicator (a StatusNotifierItem on the session
// bus; the library falls back to a system-tray icon where no host listens).

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/main_thread.h"
#include "shell/shell.h"

typedef struct _AppIndicator AppIndicator;

namespace tervo::gtk {

class Tray {
 public:
  // Main thread. The image is written to `icon_directory` (a private runtime folder, made
  // when missing); a failure to write it, or to make the indicator, is an error.
  static ShellResult<std::unique_ptr<Tray>> create(const TraySpec& spec, std::string_view identifier,
                                                   const std::filesystem::path& icon_directory, MainThread& main,
                                                   std::function<void(std::string_view item_id)> on_item);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The menu item with the id; changeable from any thread.
  [[nodiscard]] std::shared_ptr<MenuItem> item(std::string_view id) const;

  // For inspection, on the main thread: the menu as shown, and choosing an item as a click
  // would.
  struct Entry {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
  };
  [[nodiscard]] std::vector<Entry> entries() const;
  bool choose(std::string_view id);
  [[nodiscard]] const std::filesystem::path& icon_directory() const { return icon_directory_; }
  [[nodiscard]] const std::string& icon_name() const { return icon_name_; }
  [[nodiscard]] std::string title() const;

  // Main thread, as the process ends: the image files go, and their folder when empty.
  void remove_image();

 private:
  Tray() = default;

  AppIndicator* indicator_ = nullptr;  // kept for the life of the process
  GtkWidget* menu_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> widgets_;  // in menu order; "" for separators
  std::map<std::string, std::shared_ptr<MenuItem>, std::less<>> items_;
  std::filesystem::path icon_directory_;
  std::string icon_name_;                         // the name the host looks up
  std::vector<std::filesystem::path> icon_files_;  // what was written for it
};

}  // namespace tervo::gtk
