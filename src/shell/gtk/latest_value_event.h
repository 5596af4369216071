#pragma once

// Latest-value events on GTK: the sending thread stores the value and, unless a delivery is
// already due, writes to an eventfd that the main loop watches; the main loop emits whatever
// value is newest when it gets there.

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "shell/gtk/main_thread.h"
#include "shell/shell.h"

namespace tervo::gtk {

class GtkLatestValueEvent final : public LatestValueEvent {
 public:
  // Runs on the main thread with the value as JSON text.
  using Deliver = std::function<void(std::string_view payload_json)>;

  // Without an eventfd the event falls back to posting each delivery to the main thread,
  // which allocates.
  GtkLatestValueEvent(MainThread& main, Deliver deliver);
  ~GtkLatestValueEvent() override;
  GtkLatestValueEvent(const GtkLatestValueEvent&) = delete;
  GtkLatestValueEvent& operator=(const GtkLatestValueEvent&) = delete;

  void send(float value) noexcept override;

 private:
  static gboolean on_ready(gint fd, GIOCondition condition, gpointer self);
  void deliver_newest();

  MainThread& main_;
  Deliver deliver_;
  int fd_ = -1;
  guint source_ = 0;
  std::atomic<std::uint32_t> bits_{0};  // the newest value's bits
  std::atomic<bool> due_{false};        // a delivery will read bits_ after this was set
};

}  // namespace tervo::gtk
