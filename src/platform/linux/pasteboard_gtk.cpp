#include "platform/linux/pasteboard_gtk.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <string>

namespace tervo {
namespace {

GtkClipboard* clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs the step on the main thread and waits up to the timeout for what it hands back; the
// fallback when it cannot be handed over or does not answer in time.
template <class T, class Step>
T on_main(Shell& shell, std::chrono::milliseconds timeout, T fallback, Step step) {
  auto reply = std::make_shared<std::promise<T>>();
  auto answer = reply->get_future();
  if (!shell.run_on_main_thread([reply, step = std::move(step)]() mutable { step(std::move(reply)); })) {
    return fallback;
  }
  if (answer.wait_for(timeout) != std::future_status::ready) return fallback;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fallback;  // the main thread dropped the step without running it
  }
}

using TextReply = std::shared_ptr<std::promise<std::optional<std::string>>>;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<TextReply> reply(static_cast<TextReply*>(data));
  (*reply)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
}

void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer text) {
  gtk_selection_data_set_text(selection, static_cast<const gchar*>(text), -1);
}

void drop_text(GtkClipboard*, gpointer text) { g_free(text); }

bool set_text(std::string_view text) {
  GtkClipboard* board = clipboard();
  if (!board) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gchar* copy = g_strndup(text.data(), text.size());
  // Unlike gtk_clipboard_set_text, this answers whether the selection could be taken.
  const bool taken = gtk_clipboard_set_with_data(board, targets, static_cast<guint>(count), &serve_text, &drop_text, copy);
  if (taken) {
    gtk_clipboard_set_can_store(board, nullptr, 0);
  } else {
    g_free(copy);
  }
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  return taken;
}

}  // namespace

bool GtkPasteboard::available() {
  if (on_main_thread()) return clipboard() != nullptr;
  return on_main<bool>(shell_, timeout_, false, [](auto reply) { reply->set_value(clipboard() != nullptr); });
}

std::optional<std::string> GtkPasteboard::read_text() {
  if (on_main_thread()) {
    // Only the asynchronous request leaves the main loop alone; here the caller owns the loop,
    // so the nested loop of the waiting form is the one way to get an answer.
    GtkClipboard* board = clipboard();
    if (!board) return std::nullopt;
    gchar* text = gtk_clipboard_wait_for_text(board);
    if (!text) return std::nullopt;
    std::string copy(text);
    g_free(text);
    return copy;
  }
  return on_main<std::optional<std::string>>(shell_, timeout_, std::nullopt, [](auto reply) {
    GtkClipboard* board = clipboard();
    if (!board) {
      reply->set_value(std::nullopt);
      return;
    }
    gtk_clipboard_request_text(board, &on_text, new TextReply(std::move(reply)));
  });
}

bool GtkPasteboard::write_text(std::string_view text) {
  if (on_main_thread()) return set_text(text);
  return on_main<bool>(shell_, timeout_, false,
                       [copy = std::string(text)](auto reply) { reply->set_value(set_text(copy)); });
}

}  // namespace tervo
