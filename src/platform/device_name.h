#pragma once

#include <string>

namespace tervo {

class DeviceName {
 public:
  virtual ~DeviceName() = default;
  // The user-facing name of this computer; may be empty.
  virtual std::string computer_name() = 0;
};

}  // namespace tervo
