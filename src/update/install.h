#pragma once

// Unpacking an update archive and putting its executable in place of the installed one.
//
// The archive is a gzip-compressed tar holding exactly one entry: the regular file
// "tervo-dictation" at its root ("./tervo-dictation" is the same). Links, directories,
// devices, absolute paths, paths with "..", other files and a second copy are refused.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.h"

namespace tervo {

inline constexpr std::string_view kArchivedExecutable = "tervo-dictation";
inline constexpr std::string_view kInstallationAbandoned = "the installation was abandoned: the application quits";

// A temporary file is written, checked and renamed within seconds once the archive is here;
// one that has not changed for this long belongs to no running installation.
inline constexpr std::chrono::hours kStaleTemporaryAge{1};

// Beside the installed executable: the new one while it is written and checked
// (".<name>.update-XXXXXX"), and the replaced one, kept until the new one has started
// (".<name>.previous").
std::filesystem::path temporary_pattern(const std::filesystem::path& installed);
std::filesystem::path kept_previous(const std::filesystem::path& installed);

// What installations in progress have made that quitting must not leave behind: their
// temporary files and the processes of their checks. Shared by the installations of one
// updater; any thread.
class InstallationsInProgress {
 public:
  // Each answers false, registering nothing, once the installations are abandoned.
  bool add_file(const std::filesystem::path& file);
  bool add_process(pid_t process_group);
  void remove_file(const std::filesystem::path& file);
  void remove_process(pid_t process_group);
  // Runs `step` (the rename that completes an installation) unless the installations are
  // abandoned, so that quitting either comes before it or finds it done.
  bool unless_abandoned(const std::function<void()>& step);

  // Quitting: removes every registered file, kills every registered process group, and
  // refuses whatever comes later.
  void abandon();
  [[nodiscard]] bool abandoned();

 private:
  struct State {
    bool abandoned = false;
    std::set<std::filesystem::path> files;
    std::set<pid_t> processes;
  };
  Locked<State> state_;
};

// Writes the archive's executable to the open file descriptor and answers its size. The
// whole archive is read, so damage after the entry is found too. An entry larger than
// `max_size` is refused.
std::expected<std::uint64_t, std::string> unpack_executable(std::span<const std::uint8_t> archive, int fd,
                                                            std::uint64_t max_size);

// Whether a replacement of the executable could be made at all, checked before anything is
// downloaded: its directory must be writable by this process.
std::expected<void, std::string> check_replaceable(const std::filesystem::path& installed);

// Judges the new executable, written whole at the path, before it replaces the installed one.
using StagedCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& staged)>;

// Unpacks the executable into a temporary file in the installed one's directory, gives it the
// installed one's mode, flushes it to disk, has `check` judge it, keeps the installed one as
// kept_previous (a second link to it) and renames the new one over the installed one, so
// that the path names either the old or the new executable whatever happens. Answers the
// kept one. Every failure removes the temporary file and leaves the installed executable as
// it was.
std::expected<std::filesystem::path, std::string> install_executable(std::span<const std::uint8_t> archive,
                                                                     const std::filesystem::path& installed,
                                                                     std::uint64_t max_size,
                                                                     const StagedCheck& check = {},
                                                                     InstallationsInProgress* in_progress = nullptr);

// What earlier installations left beside the installed executable, removed once the
// application runs again: the kept previous executable, and temporary files unchanged for
// longer than `stale_after`. Answers the paths removed; failures are passed over.
std::vector<std::filesystem::path> remove_installation_leftovers(
    const std::filesystem::path& installed, std::chrono::seconds stale_after = kStaleTemporaryAge);

}  // namespace tervo
