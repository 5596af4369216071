#include "platform/linux/typing_permission_x11.h"

#include <X11/extensions/XTest.h>

#include "platform/linux/x11_connection.h"

namespace tervo {

bool XTestTypingPermission::is_trusted() {
  auto connection = x11::Connection::open();
  if (!connection) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor) != 0;
}

bool XTestTypingPermission::is_trusted_with_prompt() { return is_trusted(); }

}  // namespace tervo
