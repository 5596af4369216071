#pragma once

// The checks a new executable passes before it takes the installed one's place: a correctly
// signed archive may still hold a program that cannot run here (another platform's build, a
// broken release), and once it has replaced the installed one the user would have no working
// application.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tervo {

class InstallationsInProgress;

// Whether the file is an ELF executable for the machine this program was built for: its
// class (32 or 64 bits), byte order, type and machine.
std::expected<void, std::string> check_program_for_this_machine(const std::filesystem::path& file);

// Runs `file --version` in a process group of its own, with standard input from /dev/null and
// no descriptor above standard error, and accepts it when it ends within `limit` with status 0
// and the last word of its first line is `version` (build metadata aside). Past the limit, or
// when the installation is abandoned, the process group is killed.
std::expected<void, std::string> check_reported_version(const std::filesystem::path& file, std::string_view version,
                                                        std::chrono::milliseconds limit,
                                                        InstallationsInProgress* in_progress = nullptr);

}  // namespace tervo
