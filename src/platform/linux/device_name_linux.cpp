#include "platform/linux/device_name_linux.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tervo {
namespace {

// The value of PRETTY_HOSTNAME= in an environment-style file, with shell quoting removed.
std::string pretty_host_name(const std::filesystem::path& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      std::string unquoted;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    return value;
  }
  return {};
}

}  // namespace

std::string LinuxDeviceName::computer_name() {
  if (auto pretty = pretty_host_name(machine_info_); !pretty.empty()) return pretty;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) != 0) return {};
  return host;
}

}  // namespace tervo
