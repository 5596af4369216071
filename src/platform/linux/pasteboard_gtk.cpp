#include "platform/linux/pasteboard_gtk.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace tervo {

struct GtkPasteboard::Served {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t write = 0;     // the write whose text is served now
  std::uint64_t requests = 0;  // programs that asked for it
  bool replaced = false;       // another owner took the selection from it
};

namespace {

using Served = GtkPasteboard::Served;

GtkClipboard* clipboard(GtkPasteboard::Selection selection) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return gtk_clipboard_get_for_display(
      display, selection == GtkPasteboard::Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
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

// One write's text, served until the selection goes to another owner (or to our next write).
struct Offer {
  std::string text;
  std::uint64_t write;
  std::shared_ptr<Served> served;
};

void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* offer = static_cast<const Offer*>(data);
  gtk_selection_data_set_text(selection, offer->text.c_str(), static_cast<gint>(offer->text.size()));
  std::lock_guard lock(offer->served->mutex);
  if (offer->served->write == offer->write) ++offer->served->requests;
  offer->served->changed.notify_all();
}

void drop_text(GtkClipboard*, gpointer data) {
  std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
  std::lock_guard lock(offer->served->mutex);
  // Our own next write drops the previous offer too; only another owner replaces it.
  if (offer->served->write == offer->write) offer->served->replaced = true;
  offer->served->changed.notify_all();
}

bool set_text(GtkPasteboard::Selection which, std::string_view text, const std::shared_ptr<Served>& served) {
  GtkClipboard* board = clipboard(which);
  if (!board) return false;
  std::uint64_t write = 0;
  {
    std::lock_guard lock(served->mutex);
    write = ++served->write;
    served->requests = 0;
    served->replaced = false;
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* offer = new Offer{std::string(text), write, served};
  // Unlike gtk_clipboard_set_text, this answers whether the selection could be taken.
  const bool taken = gtk_clipboard_set_with_data(board, targets, static_cast<guint>(count), &serve_text, &drop_text, offer);
  if (taken) {
    if (which == GtkPasteboard::Selection::Clipboard) gtk_clipboard_set_can_store(board, nullptr, 0);
  } else {
    delete offer;
  }
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  return taken;
}

}  // namespace

GtkPasteboard::GtkPasteboard(Shell& shell, Selection selection, std::chrono::milliseconds timeout)
    : shell_(shell), selection_(selection), timeout_(timeout), served_(std::make_shared<Served>()) {}

GtkPasteboard::~GtkPasteboard() = default;

bool GtkPasteboard::available() {
  if (on_main_thread()) return clipboard(selection_) != nullptr;
  return on_main<bool>(shell_, timeout_, false,
                       [which = selection_](auto reply) { reply->set_value(clipboard(which) != nullptr); });
}

std::optional<std::string> GtkPasteboard::read_text() {
  if (on_main_thread()) {
    // Only the asynchronous request leaves the main loop alone; here the caller owns the loop,
    // so the nested loop of the waiting form is the one way to get an answer.
    GtkClipboard* board = clipboard(selection_);
    if (!board) return std::nullopt;
    gchar* text = gtk_clipboard_wait_for_text(board);
    if (!text) return std::nullopt;
    std::string copy(text);
    g_free(text);
    return copy;
  }
  return on_main<std::optional<std::string>>(shell_, timeout_, std::nullopt, [which = selection_](auto reply) {
    GtkClipboard* board = clipboard(which);
    if (!board) {
      reply->set_value(std::nullopt);
      return;
    }
    gtk_clipboard_request_text(board, &on_text, new TextReply(std::move(reply)));
  });
}

bool GtkPasteboard::write_text(std::string_view text) {
  if (on_main_thread()) return set_text(selection_, text, served_);
  return on_main<bool>(shell_, timeout_, false,
                       [which = selection_, copy = std::string(text), served = served_](auto reply) {
                         reply->set_value(set_text(which, copy, served));
                       });
}

std::uint64_t GtkPasteboard::request_count() {
  std::lock_guard lock(served_->mutex);
  return served_->requests;
}

PasteboardRequest GtkPasteboard::wait_for_request(std::uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(served_->mutex);
  const bool ended =
      served_->changed.wait_for(lock, limit, [&] { return served_->requests > seen || served_->replaced; });
  if (!ended) return PasteboardRequest::TimedOut;
  return served_->requests > seen ? PasteboardRequest::Requested : PasteboardRequest::Replaced;
}

}  // namespace tervo
