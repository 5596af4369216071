#pragma once

#include <filesystem>

#include "platform/device_name.h"

namespace tervo {

// The pretty host name that hostnamectl keeps in /etc/machine-info, else the host name.
class LinuxDeviceName : public DeviceName {
 public:
  explicit LinuxDeviceName(std::filesystem::path machine_info = "/etc/machine-info")
      : machine_info_(std::move(machine_info)) {}
  std::string computer_name() override;

 private:
  std::filesystem::path machine_info_;
};

}  // namespace tervo
