#include "shell/gtk/main_thread.h"

#include <glib.h>

namespace tervo::gtk {
namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool MainThread::post(std::function<void()> task) {
  if (stopped_.load()) return false;
  if (is_current()) {
    task();
    return true;
  }
  // Always queued, never run here: g_main_context_invoke would run the task on this thread
  // whenever the main thread does not own the context at that moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
  return true;
}

}  // namespace tervo::gtk
