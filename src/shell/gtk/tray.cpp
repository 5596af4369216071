#include "shell/gtk/tray.h"

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/gtk/gobject_ptr.h"

namespace tervo::gtk {
namespace {

class TrayMenuItem final : public MenuItem {
 public:
  TrayMenuItem(MainThread& main, GtkWidget* widget) : main_(main), widget_(widget) {}

  ShellResult<void> set_text(std::string_view text) override {
    return main_.call<void>([widget = widget_, text = std::string(text)]() -> ShellResult<void> {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
      return {};
    });
  }

  ShellResult<void> set_enabled(bool enabled) override {
    return main_.call<void>([widget = widget_, enabled]() -> ShellResult<void> {
      gtk_widget_set_sensitive(widget, enabled);
      return {};
    });
  }

 private:
  MainThread& main_;
  GtkWidget* widget_;  // lives as long as the menu, which lives as long as the process
};

// Status notifier ids end up in D-Bus object paths: letters, digits and "_" only.
std::string indicator_id(std::string_view identifier, std::string_view tray_id) {
  std::string id = fmt::format("{}_{}", identifier, tray_id);
  for (char& c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) c = '_';
  }
  return id;
}

struct Activation {
  std::function<void(std::string_view)>* on_item;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  (*activation->on_item)(activation->id);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

}  // namespace

ShellResult<std::unique_ptr<Tray>> Tray::create(const TraySpec& spec, std::string_view identifier,
                                                const std::filesystem::path& icon_directory, MainThread& main,
                                                std::function<void(std::string_view)> on_item) {
  std::unique_ptr<Tray> tray(new Tray());
  const std::string id = indicator_id(identifier, spec.id);

  // The indicator names its image; the host looks it up in the folder given with it. A
  // template image goes there as a symbolic SVG, which hosts draw in the panel's colour, and
  // as the PNG, which a host that cannot use the SVG finds by the same name without
  // "-symbolic" (the icon theme's fallback).
  if (g_mkdir_with_parents(icon_directory.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot make the tray image folder {}", icon_directory.string()));
  }
  tray->icon_directory_ = icon_directory;
  std::vector<std::pair<std::filesystem::path, std::span<const std::uint8_t>>> images{
      {icon_directory / (id + ".png"), spec.icon_png}};
  tray->icon_name_ = id;
  if (spec.icon_is_template && !spec.icon_symbolic_svg.empty()) {
    tray->icon_name_ = id + "-symbolic";
    images.emplace_back(icon_directory / (tray->icon_name_ + ".svg"), spec.icon_symbolic_svg);
  }
  for (const auto& [file, bytes] : images) {
    GError* error = nullptr;
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(bytes.data()),
                             static_cast<gssize>(bytes.size()), &error)) {
      std::string message = fmt::format("cannot write the tray image: {}", error->message);
      g_error_free(error);
      return std::unexpected(message);
    }
    tray->icon_files_.push_back(file);
  }

  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  // The handler outlives every item: it is owned by the shell for the life of the process.
  auto* handler = new std::function<void(std::string_view)>(std::move(on_item));
  for (const auto& entry : spec.menu) {
    GtkWidget* widget = nullptr;
    if (entry.is_separator()) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Activation{handler, entry.id},
                            free_activation, GConnectFlags{});
      tray->items_.emplace(entry.id, std::make_shared<TrayMenuItem>(main, widget));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    tray->widgets_.emplace_back(entry.is_separator() ? std::string() : entry.id, widget);
  }
  gtk_widget_show_all(tray->menu_);

  // Where no StatusNotifierItem host listens, the library falls back to a status icon, which
  // looks the image up in the default icon theme. Its own check of whether the folder is in
  // that theme's search path reads past the end of the path list when it is not there, so it
  // is put there first.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_directory.c_str());

  const char* icon_name = tray->icon_name_.c_str();
  tray->indicator_ = app_indicator_new_with_path(id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_directory.c_str());
  if (tray->indicator_ == nullptr) return std::unexpected(std::string("cannot make the tray icon"));
  // Indicators have no tooltip; the title stands in for it. Hosts show the menu on a click of
  // either button.
  app_indicator_set_title(tray->indicator_, spec.tooltip.c_str());
  app_indicator_set_icon_full(tray->indicator_, icon_name, spec.tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

std::shared_ptr<MenuItem> Tray::item(std::string_view id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<Tray::Entry> Tray::entries() const {
  std::vector<Entry> result;
  for (const auto& [id, widget] : widgets_) {
    Entry entry;
    entry.id = id;
    if (!id.empty()) {
      entry.text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      entry.enabled = gtk_widget_get_sensitive(widget);
    }
    result.push_back(std::move(entry));
  }
  return result;
}

bool Tray::choose(std::string_view id) {
  for (const auto& [item_id, widget] : widgets_) {
    if (!item_id.empty() && item_id == id) {
      if (!gtk_widget_get_sensitive(widget)) return false;  // a disabled item cannot be chosen
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return true;
    }
  }
  return false;
}

void Tray::remove_image() {
  for (const auto& file : icon_files_) g_remove(file.c_str());
  icon_files_.clear();
  // The folder goes too once nothing else of the application's is in it.
  g_rmdir(icon_directory_.c_str());
}

std::string Tray::title() const {
  const gchar* title = app_indicator_get_title(indicator_);
  return title != nullptr ? title : "";
}

}  // namespace tervo::gtk
