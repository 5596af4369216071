/*
 * Answers whether keystrokes may be synthesised by asking the X display, over a connection of its
 * own, whether it offers the XTest extension, and remembers the first answer.
 */
#include "platform/linux/typing_permission_x11.h"

#include <X11/extensions/XTest.h>

#include "platform/linux/x11_connection.h"

namespace tervo {

bool XTestTypingPermission::is_trusted() {
  if (const Known known = known_.load(std::memory_order_relaxed); known != Known::No) return known == Known::Offered;
  auto connection = x11::Connection::open();
  // A display that cannot be opened answers no without being remembered, so a later call asks
  // again.
  if (!connection) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  const bool offered = XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor) != 0;
  known_.store(offered ? Known::Offered : Known::NotOffered, std::memory_order_relaxed);
  return offered;
}

bool XTestTypingPermission::is_trusted_with_prompt() { return is_trusted(); }

}  // namespace tervo
