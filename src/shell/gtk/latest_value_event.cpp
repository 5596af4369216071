#include "shell/gtk/latest_value_event.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>

namespace tervo::gtk {

GtkLatestValueEvent::GtkLatestValueEvent(MainThread& main, Deliver deliver)
    : main_(main), deliver_(std::move(deliver)), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0) source_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd_, G_IO_IN, on_ready, this, nullptr);
}

GtkLatestValueEvent::~GtkLatestValueEvent() {
  if (source_ != 0) g_source_remove(source_);
  if (fd_ >= 0) ::close(fd_);
}

void GtkLatestValueEvent::send(float value) noexcept {
  bits_.store(std::bit_cast<std::uint32_t>(value));
  if (due_.exchange(true)) return;  // the pending delivery will read this value
  if (source_ != 0) {
    (void)::eventfd_write(fd_, 1);
    return;
  }
  try {
    main_.post([this] { deliver_newest(); });
  } catch (...) {
    due_.store(false);  // out of memory: the next value tries again
  }
}

gboolean GtkLatestValueEvent::on_ready(gint fd, GIOCondition, gpointer self) {
  eventfd_t rings = 0;
  (void)::eventfd_read(fd, &rings);
  static_cast<GtkLatestValueEvent*>(self)->deliver_newest();
  return G_SOURCE_CONTINUE;
}

void GtkLatestValueEvent::deliver_newest() {
  // Cleared before the value is read: a value stored after this read rings again.
  due_.store(false);
  const float value = std::bit_cast<float>(bits_.load());
  deliver_(fmt::format("{}", value));
}

}  // namespace tervo::gtk
