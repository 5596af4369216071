#pragma once

// Unpacking an update archive and putting its executable in place of the installed one.
//
// The archive is a gzip-compressed tar holding exactly one entry: the regular file
// "tervo-dictation" at its root ("./tervo-dictation" is the same). Links, directories,
// devices, absolute paths, paths with "..", other files and a second copy are refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tervo {

inline constexpr std::string_view kArchivedExecutable = "tervo-dictation";

// Writes the archive's executable to the open file descriptor and answers its size. The
// whole archive is read, so damage after the entry is found too. An entry larger than
// `max_size` is refused.
std::expected<std::uint64_t, std::string> unpack_executable(std::span<const std::uint8_t> archive, int fd,
                                                            std::uint64_t max_size);

// Whether a replacement of the executable could be made at all, checked before anything is
// downloaded: its directory must be writable by this process.
std::expected<void, std::string> check_replaceable(const std::filesystem::path& installed);

// Unpacks the executable into a temporary file in the installed one's directory, gives it the
// installed one's mode, flushes it to disk and renames it over the installed one, so that the
// path names either the old or the new executable whatever happens. Every failure removes
// the temporary file and leaves the installed executable as it was.
std::expected<void, std::string> install_executable(std::span<const std::uint8_t> archive,
                                                    const std::filesystem::path& installed, std::uint64_t max_size);

}  // namespace tervo
