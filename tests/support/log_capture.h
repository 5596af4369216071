#pragma once

// Points the process's diagnostic log at a temporary file for one test and reads its lines
// back without the time stamps. The log path is set once per process; ctest runs every test
// case in a process of its own.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/diag_log.h"

namespace tervo::testing {

class LogCapture {
 public:
  LogCapture() {
    dir_ = std::filesystem::temp_directory_path() / ("tervo-log-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::remove(dir_ / "diag.log");
    set_log_path(dir_ / "diag.log");
  }
  ~LogCapture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The texts of the lines written so far, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    std::ifstream in(dir_ / "diag.log");
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      texts.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return texts;
  }

  std::filesystem::path path() const { return dir_ / "diag.log"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tervo::testing
