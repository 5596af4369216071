#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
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

std::string cannot_replace(const fs::path& installed, std::string_view why) {
  return fmt::format("cannot replace {}: {}", installed.string(), why);
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string damaged(archive* a) {
  const char* text = archive_error_string(a);
  return fmt::format("the archive is damaged: {}", text != nullptr ? text : "unreadable");
}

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
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return std::unexpected(fmt::format("the archive holds the path {}, which leads out of it", path));
    }
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
      archive_entry_filetype(entry) == AE_IFLNK) {
    return std::unexpected(fmt::format("the archive holds the link {}", path));
  }
  while (path.starts_with("./")) path.remove_prefix(2);
  if (archive_entry_filetype(entry) != AE_IFREG) {
    return std::unexpected(fmt::format("the archive holds {}, which is not a regular file", raw));
  }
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
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return std::unexpected(damaged(a));

  bool found = false;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(damaged(a));
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(std::string("the archive is not gzip-compressed"));
    }
    auto name = entry_name(entry);
    if (!name) return std::unexpected(name.error());
    if (found) return std::unexpected(fmt::format("the archive holds {} twice", kArchivedExecutable));
    found = true;
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > max_size) {
      return std::unexpected(fmt::format("the archive's {} is larger than {} bytes", kArchivedExecutable, max_size));
    }
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      const la_ssize_t read = archive_read_data(a, buffer.data(), buffer.size());
      if (read < 0) return std::unexpected(damaged(a));
      if (read == 0) break;
      total += static_cast<std::uint64_t>(read);
      if (total > max_size) {
        return std::unexpected(fmt::format("the archive's {} is larger than {} bytes", kArchivedExecutable, max_size));
      }
      if (!write_all(fd, buffer.data(), static_cast<std::size_t>(read))) {
        return std::unexpected(fmt::format("cannot write the new executable: {}", errno_text(errno)));
      }
    }
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) != total) {
      return std::unexpected(fmt::format("the archive's {} is incomplete", kArchivedExecutable));
    }
  }
  if (!found) return std::unexpected(fmt::format("the archive does not hold {}", kArchivedExecutable));
  if (total == 0) return std::unexpected(fmt::format("the archive's {} is empty", kArchivedExecutable));
  return total;
}

std::expected<void, std::string> check_replaceable(const fs::path& installed) {
  struct stat info {};
  if (::stat(installed.c_str(), &info) != 0) return std::unexpected(cannot_replace(installed, errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(cannot_replace(installed, "not a regular file"));
  const fs::path directory = installed.has_parent_path() ? installed.parent_path() : fs::path(".");
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(cannot_replace(installed, errno_text(errno)));
  }
  return {};
}

std::expected<void, std::string> install_executable(std::span<const std::uint8_t> archive,
                                                    const fs::path& installed, std::uint64_t max_size) {
  struct stat info {};
  if (::stat(installed.c_str(), &info) != 0) return std::unexpected(cannot_replace(installed, errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(cannot_replace(installed, "not a regular file"));
  const fs::path directory = installed.has_parent_path() ? installed.parent_path() : fs::path(".");

  // Beside the installed executable, so the rename stays on one file system and is atomic.
  std::string temporary = (directory / ("." + installed.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_replace(installed, errno_text(errno)));
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(text));
  };

  if (auto unpacked = unpack_executable(archive, fd, max_size); !unpacked) return fail(unpacked.error());
  if (::fchmod(fd, info.st_mode & 07777) != 0) return fail(cannot_replace(installed, errno_text(errno)));
  if (::fsync(fd) != 0) return fail(cannot_replace(installed, errno_text(errno)));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(cannot_replace(installed, errno_text(errno)));
  if (::rename(temporary.c_str(), installed.c_str()) != 0) return fail(cannot_replace(installed, errno_text(errno)));

  // The rename itself reaches the disk with the directory. It has happened either way; a
  // failure here only weakens its durability, so it is not reported.
  if (const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace tervo
