// A target application for the delivery tests: one window with a text field that reports, on
// its standard output, everything the tests look at. Lines out:
//   ready                  the window is on screen
//   text <hex>             the field's whole text (UTF-8 bytes in hex) after changes
//   activate               Enter was pressed in the one-line field
//   clipboard <hex>|none   the answer to "clipboard"
//   clipboard-set          the answer to "set-clipboard"
//   cleared                the answer to "clear"
// Lines in: "clipboard" (read the CLIPBOARD text), "set-clipboard <hex>", "clear" (empty the
// field), "stall <ms>" (the main loop does nothing that long, as a busy application's does;
// answered with "stalling" first), "quit".
// Options: --multiline (a text view instead of a one-line entry), --title <text>,
// --second-window (another window without a field, shown first, so it is lower in the stack).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string hex(const char* text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

GtkWidget* field = nullptr;
guint pending_report = 0;

gboolean report_text(gpointer) {
  pending_report = 0;
  if (GTK_IS_ENTRY(field)) {
    report("text " + hex(gtk_entry_get_text(GTK_ENTRY(field))));
    return G_SOURCE_REMOVE;
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  report("text " + hex(text));
  g_free(text);
  return G_SOURCE_REMOVE;
}

// The text is reported once the keys that arrived together are handled: a report per key would
// cost the window more than typing does.
void on_changed() {
  if (pending_report == 0) pending_report = g_idle_add(&report_text, nullptr);
}

void on_entry_changed(GtkEditable*, gpointer) { on_changed(); }

void on_buffer_changed(GtkTextBuffer*, gpointer) { on_changed(); }

void on_activate(GtkEntry*, gpointer) { report("activate"); }

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  report("ready");
  return FALSE;
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer) {
  report(text ? "clipboard " + hex(text) : std::string("clipboard none"));
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (command == "clipboard") {
    gtk_clipboard_request_text(clipboard, &on_clipboard_text, nullptr);
  } else if (command.rfind("set-clipboard ", 0) == 0) {
    const std::string text = unhex(command.substr(14));
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    report("clipboard-set");
  } else if (command == "clear") {
    if (GTK_IS_ENTRY(field)) {
      gtk_entry_set_text(GTK_ENTRY(field), "");
    } else {
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), "", 0);
    }
    report("cleared");
  } else if (command.rfind("stall ", 0) == 0) {
    report("stalling");
    g_usleep(static_cast<gulong>(std::stoul(command.substr(6))) * 1000);
  } else if (command == "quit") {
    gtk_main_quit();
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool multiline = false;
  bool second_window = false;
  const char* title = "Tervo test target";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--multiline") == 0) multiline = true;
    if (std::strcmp(argv[i], "--second-window") == 0) second_window = true;
    if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) title = argv[++i];
  }

  if (second_window) {
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "Tervo test target, second window");
    gtk_window_set_default_size(GTK_WINDOW(other), 320, 120);
    gtk_widget_show_all(other);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 240);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);

  if (multiline) {
    field = gtk_text_view_new();
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), "changed", G_CALLBACK(on_buffer_changed), nullptr);
  } else {
    field = gtk_entry_new();
    g_signal_connect(field, "changed", G_CALLBACK(on_entry_changed), nullptr);
    g_signal_connect(field, "activate", G_CALLBACK(on_activate), nullptr);
  }
  if (multiline) {
    // Wrapped in a scrolled window, as editors have it: a long line would widen the window.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(field), GTK_WRAP_WORD_CHAR);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scrolled), field);
    gtk_container_add(GTK_CONTAINER(window), scrolled);
  } else {
    gtk_container_add(GTK_CONTAINER(window), field);
  }
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(field);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_input, nullptr);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
