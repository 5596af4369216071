/*
 * Replaces an installed executable with one unpacked from a gzip-compressed tar archive that must
 * hold exactly one regular file, named kArchivedExecutable. install_executable writes that file
 * into a temporary file beside the installed one, copies the installed file's mode, syncs it and
 * runs the optional StagedCheck. It then keeps the installed file as a hard link named
 * ".<name>.previous" and renames the temporary file over the installed one.
 * InstallationsInProgress records the temporary files and process groups of running installations
 * so that abandon can kill and unlink them, and the rename runs through unless_abandoned.
 * remove_installation_leftovers later deletes the kept previous file and stale temporary files.
 */
#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tervo {
namespace {

namespace fs = std::filesystem;

// The system's text for the error, in the lower case of our messages ("permission denied").
std::string errno_text(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A bare file name such as "tervo" lies in the current directory, so "." is answered instead of an
// empty path.
fs::path directory_of(const fs::path& installed) {
  return installed.has_parent_path() ? installed.parent_path() : fs::path(".");
}

std::string cannot_replace(const fs::path& installed, std::string_view why) {
  return fmt::format("cannot replace {}: {}", installed.string(), why);
}

// Frees the reader through archive_read_free when unpack_executable returns on any path.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The reader's last error message from libarchive, or "unreadable" when there is none.
std::string damaged(archive* a) {
  const char* text = archive_error_string(a);
  return fmt::format("the archive is damaged: {}", text != nullptr ? text : "unreadable");
}

// Writes until every byte is out, since a write may take only part of the data; an interrupted
// write is retried, and any other failure answers false with errno left for the caller.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The entry's name with any leading "./" taken off, or why the entry is refused.
std::expected<std::string_view, std::string> entry_name(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) return std::unexpected(std::string("the archive holds an entry without a name"));
  std::string_view path = raw;
  if (path.starts_with('/')) return std::unexpected(fmt::format("the archive holds the absolute path {}", path));
  // Each slash-separated component is compared with ".." in turn, so "a/../b" and "../b" are
  // refused while "a..b" passes.
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return std::unexpected(fmt::format("the archive holds the path {}, which leads out of it", path));
    }
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  // Links are refused before the type check so that they get their own message.
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
      archive_entry_filetype(entry) == AE_IFLNK) {
    return std::unexpected(fmt::format("the archive holds the link {}", path));
  }
  while (path.starts_with("./")) path.remove_prefix(2);
  // The type is checked after "./" is stripped, and the refusal quotes the name as the archive
  // spells it.
  if (archive_entry_filetype(entry) != AE_IFREG) {
    return std::unexpected(fmt::format("the archive holds {}, which is not a regular file", raw));
  }
  // Any other regular file is refused, so the archive may hold this one file and nothing else.
  if (path != kArchivedExecutable) {
    return std::unexpected(fmt::format("the archive holds {} besides {}", raw, kArchivedExecutable));
  }
  return path;
}

}  // namespace

std::expected<std::uint64_t, std::string> unpack_executable(std::span<const std::uint8_t> bytes, int fd,
                                                            std::uint64_t max_size) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("cannot read the archive: out of memory"));
  archive* a = reader.get();
  // Only the gzip filter and the tar format are enabled, but a tar without compression still
  // opens, which is why the filter code is checked for each entry.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return std::unexpected(damaged(a));

  bool found = false;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still lets the entry be read; any other status except end of file counts as
    // damage.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(damaged(a));
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(std::string("the archive is not gzip-compressed"));
    }
    auto name = entry_name(entry);
    if (!name) return std::unexpected(name.error());
    // A second entry that passes entry_name bears the first one's name, so a duplicate is refused
    // rather than appended to the file.
    if (found) return std::unexpected(fmt::format("the archive holds {} twice", kArchivedExecutable));
    found = true;
    // A declared size over the limit is refused before any data is read; the running total below
    // also guards entries whose header gives no size.
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > max_size) {
      return std::unexpected(fmt::format("the archive's {} is larger than {} bytes", kArchivedExecutable, max_size));
    }
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      const la_ssize_t read = archive_read_data(a, buffer.data(), buffer.size());
      if (read < 0) return std::unexpected(damaged(a));
      if (read == 0) break;
      total += static_cast<std::uint64_t>(read);
      // The total is checked before each write, so at most max_size bytes ever reach the file.
      if (total > max_size) {
        return std::unexpected(fmt::format("the archive's {} is larger than {} bytes", kArchivedExecutable, max_size));
      }
      if (!write_all(fd, buffer.data(), static_cast<std::size_t>(read))) {
        return std::unexpected(fmt::format("cannot write the new executable: {}", errno_text(errno)));
      }
    }
    // The data read must match the declared size exactly: a header declaring 1000 bytes whose data
    // ends at 600 is incomplete.
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) != total) {
      return std::unexpected(fmt::format("the archive's {} is incomplete", kArchivedExecutable));
    }
  }
  if (!found) return std::unexpected(fmt::format("the archive does not hold {}", kArchivedExecutable));
  // An archive without entries fails with "does not hold" above; one whose single file is empty
  // fails here.
  if (total == 0) return std::unexpected(fmt::format("the archive's {} is empty", kArchivedExecutable));
  return total;
}

// stat follows links, so a symbolic link to a regular file is accepted. The directory must be
// writable with the effective ids, because the temporary file and the rename are made there.
std::expected<void, std::string> check_replaceable(const fs::path& installed) {
  struct stat info {};
  if (::stat(installed.c_str(), &info) != 0) return std::unexpected(cannot_replace(installed, errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(cannot_replace(installed, "not a regular file"));
  const fs::path directory = directory_of(installed);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(cannot_replace(installed, errno_text(errno)));
  }
  return {};
}

// For /opt/tervo/tervo this gives /opt/tervo/.tervo.update-XXXXXX, whose six X characters mkostemp
// replaces.
fs::path temporary_pattern(const fs::path& installed) {
  return directory_of(installed) / ("." + installed.filename().string() + ".update-XXXXXX");
}

// For /opt/tervo/tervo this gives /opt/tervo/.tervo.previous.
fs::path kept_previous(const fs::path& installed) {
  return directory_of(installed) / ("." + installed.filename().string() + ".previous");
}

// Answers false when the installations are abandoned or the file is already recorded, since insert
// reports whether it added anything.
bool InstallationsInProgress::add_file(const fs::path& file) {
  return state_.with([&](State& state) { return !state.abandoned && state.files.insert(file).second; });
}

bool InstallationsInProgress::add_process(pid_t process_group) {
  return state_.with([&](State& state) { return !state.abandoned && state.processes.insert(process_group).second; });
}

void InstallationsInProgress::remove_file(const fs::path& file) {
  state_.with([&](State& state) { state.files.erase(file); });
}

void InstallationsInProgress::remove_process(pid_t process_group) {
  state_.with([&](State& state) { state.processes.erase(process_group); });
}

// The step runs inside the same state_.with call that reads the flag, the call abandon also goes
// through, so it runs before an abandonment or not at all; the answer says whether it ran.
bool InstallationsInProgress::unless_abandoned(const std::function<void()>& step) {
  return state_.with([&](State& state) {
    if (state.abandoned) return false;
    step();
    return true;
  });
}

// The flag stays set, so every later add_file, add_process or unless_abandoned refuses.
void InstallationsInProgress::abandon() {
  state_.with([](State& state) {
    state.abandoned = true;
    // A registered process is not reaped before it is removed here, so its id is still its own.
    for (const pid_t group : state.processes) ::kill(-group, SIGKILL);
    for (const auto& file : state.files) ::unlink(file.c_str());
    state.processes.clear();
    state.files.clear();
  });
}

bool InstallationsInProgress::abandoned() {
  return state_.with([](const State& state) { return state.abandoned; });
}

std::expected<fs::path, std::string> install_executable(std::span<const std::uint8_t> archive,
                                                        const fs::path& installed, std::uint64_t max_size,
                                                        const StagedCheck& check,
                                                        InstallationsInProgress* in_progress) {
  struct stat info {};
  if (::stat(installed.c_str(), &info) != 0) return std::unexpected(cannot_replace(installed, errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(cannot_replace(installed, "not a regular file"));
  const fs::path directory = directory_of(installed);
  const fs::path previous = kept_previous(installed);

  // Beside the installed executable, so the rename stays on one file system and is atomic.
  std::string temporary = temporary_pattern(installed).string();
  // mkostemp writes the chosen name into temporary in place; O_CLOEXEC keeps the descriptor out of
  // any process the check starts.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_replace(installed, errno_text(errno)));
  bool registered = false;
  // Every failure after the file exists goes through here: the descriptor is closed if it is still
  // open, and the file is unlinked and deregistered.
  const auto fail = [&](std::string text) -> std::expected<fs::path, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    if (registered) in_progress->remove_file(temporary);
    // Whatever went wrong after a quit took the file away, the quit is the reason.
    if (in_progress != nullptr && in_progress->abandoned()) text = kInstallationAbandoned;
    return std::unexpected(std::move(text));
  };
  if (in_progress != nullptr) {
    registered = in_progress->add_file(temporary);
    if (!registered) return fail(std::string(kInstallationAbandoned));
  }

  if (auto unpacked = unpack_executable(archive, fd, max_size); !unpacked) return fail(unpacked.error());
  // The installed file's permission bits, including the set-id and sticky bits, carry over to the
  // new file.
  if (::fchmod(fd, info.st_mode & 07777) != 0) return fail(cannot_replace(installed, errno_text(errno)));
  if (::fsync(fd) != 0) return fail(cannot_replace(installed, errno_text(errno)));
  const int closed = ::close(fd);
  // The field is cleared at once so that fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) return fail(cannot_replace(installed, errno_text(errno)));
  // The check runs on the closed file, because Linux refuses to execute a file that is still open
  // for writing.
  if (check) {
    if (auto judged = check(temporary); !judged) return fail(judged.error());
  }

  // The replaced executable stays reachable until the new one has started, so that a new one
  // that cannot be started can be undone.
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot keep the installed executable as {}: {}", previous.string(), errno_text(errno)));
  }
  // link fails when the target exists, which is why an older previous file is removed first. The
  // hard link shares the installed file's inode, so the old program survives the rename under this
  // name.
  if (::link(installed.c_str(), previous.c_str()) != 0) {
    return fail(fmt::format("cannot keep the installed executable as {}: {}", previous.string(), errno_text(errno)));
  }
  int renamed = -1;
  int rename_error = 0;
  // errno is captured right after rename, before anything else can change it.
  const auto replace = [&] {
    renamed = ::rename(temporary.c_str(), installed.c_str());
    rename_error = errno;
  };
  // Without an InstallationsInProgress, the rename runs directly and counts as having gone ahead.
  const bool went_ahead = in_progress != nullptr ? in_progress->unless_abandoned(replace) : (replace(), true);
  // In both failure cases the installed file is unchanged, so the previous link is dropped again.
  if (!went_ahead) {
    ::unlink(previous.c_str());
    return fail(std::string(kInstallationAbandoned));
  }
  if (renamed != 0) {
    ::unlink(previous.c_str());
    return fail(cannot_replace(installed, errno_text(rename_error)));
  }
  // After the rename the temporary name no longer exists, so it is deregistered but not unlinked.
  if (registered) in_progress->remove_file(temporary);

  // The rename itself reaches the disk with the directory. It has happened either way; a
  // failure here only weakens its durability, so it is not reported.
  if (const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  // The caller gets the kept previous path, with which it can undo the replacement or remove the
  // old file.
  return previous;
}

std::vector<fs::path> remove_installation_leftovers(const fs::path& installed, std::chrono::seconds stale_after) {
  std::vector<fs::path> removed;
  const fs::path directory = directory_of(installed);
  const fs::path previous = kept_previous(installed);
  const std::string temporary_prefix = "." + installed.filename().string() + ".update-";
  constexpr std::size_t kSuffixLength = 6;  // mkostemp's XXXXXX
  const auto now = std::chrono::system_clock::now();
  // Nothing of ours can be in a directory this process cannot write (a system-wide
  // installation, which the package manager updates).
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0) return removed;

  std::error_code error;
  // A failure to open or advance the listing ends the search quietly, answering what was removed
  // so far.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    bool remove = false;
    struct stat info {};
    // Only regular files of ours, and never through a link.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // The previous file is removed whatever its age.
    if (path == previous) {
      remove = true;
    } else if (name.size() == temporary_prefix.size() + kSuffixLength && name.starts_with(temporary_prefix)) {
      const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
      remove = now - changed > stale_after;
    }
    // Paths that could not be unlinked are left out of the answer.
    if (remove && ::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

}  // namespace tervo
