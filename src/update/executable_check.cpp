/*
 * Vets an unpacked executable before it is installed, in two steps. check_program_for_this_machine
 * reads only the ELF header and compares its class, byte order, type and machine with the
 * constants fixed for this build. check_reported_version spawns the file with --version, collects
 * its standard output through a pipe while a pidfd reports when it has exited, and compares the
 * reported version with the offered one. When an InstallationsInProgress is given, the child's
 * process group stays registered with it for the whole run, so an abandonment can kill it, and it
 * is removed just before the child is reaped.
 */
#include "update/executable_check.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/semantic_version.h"
#include "update/install.h"
#include "update/manifest.h"

extern char** environ;

namespace tervo {
namespace {

// Through syscall: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open_(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every refusal from check_program_for_this_machine begins with this text; the refused lambda adds
// the particular reason in parentheses.
constexpr std::string_view kNotForThisMachine = "the new executable is not a program for this machine";

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine for this processor"
#endif
// Class and byte order are the ones this program was compiled with, so a file is accepted only
// when it matches the running build, not merely the processor family.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

// The system's message for an errno value with its first ASCII letter lowered, e.g. "No such file
// or directory" becomes "no such file or directory".
std::string errno_text(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Whole seconds are printed as seconds and anything else as milliseconds: 5000 ms gives "5 s", and
// 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// The descriptor closes with the object.
class Descriptor {
 public:
  // Owns one file descriptor, with -1 meaning none; reset closes it at most once because it sets
  // the field back to -1.
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The first line of what the program wrote, and its last word.
std::string last_word_of_first_line(std::string_view output) {
  // Without a newline, find answers npos and substr keeps the whole output. Trailing spaces, tabs
  // and a carriage return are trimmed before the last space or tab is searched, so "Tervo
  // Dictation 1.4.2 \r\nmore" gives "1.4.2", and empty output gives an empty word.
  std::string_view line = output.substr(0, output.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  const auto space = line.find_last_of(" \t");
  return std::string(space == std::string_view::npos ? line : line.substr(space + 1));
}

// Kills the group (the leader not yet reaped, so its id cannot have been reused) and reaps
// the leader; answers its wait status.
int end_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // waitpid is retried while a signal interrupts it; if it fails for any other reason, the status
  // stays 0.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::expected<void, std::string> check_program_for_this_machine(const fs::path& file) {
  const auto refused = [](std::string_view why) {
    return std::unexpected(fmt::format("{} ({})", kNotForThisMachine, why));
  };
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("cannot read the new executable: {}", errno_text(errno)));
  // Both header layouts begin alike up to e_machine; e_type and e_machine sit at the same
  // offsets in either class.
  std::array<unsigned char, sizeof(Elf64_Ehdr)> header{};
  // Reads up to the size of the 64-bit header, retrying on EINTR and stopping at end of file or on
  // an error; a short file is judged only by the bytes that arrived.
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd.get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only the size of the 32-bit header, the smaller of the two, is required before the four magic
  // bytes are compared.
  if (got < sizeof(Elf32_Ehdr) || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return refused("not an ELF file");
  if (header[EI_CLASS] != kClass) {
    return refused(header[EI_CLASS] == ELFCLASS32 ? "a 32-bit program" : "not a 64-bit program");
  }
  if (header[EI_DATA] != kData) return refused("the wrong byte order");
  // Reads a 16-bit field in the file's byte order, which at this point equals this build's,
  // because kData has just been checked.
  const auto half = [&](std::size_t offset) -> std::uint16_t {
    const std::uint16_t low = header[offset];
    const std::uint16_t high = header[offset + 1];
    return kData == ELFDATA2LSB ? static_cast<std::uint16_t>(low | (high << 8))
                                : static_cast<std::uint16_t>((low << 8) | high);
  };
  const std::uint16_t type = half(offsetof(Elf64_Ehdr, e_type));
  const std::uint16_t machine = half(offsetof(Elf64_Ehdr, e_machine));
  // ET_DYN is accepted beside ET_EXEC because position-independent executables carry the ET_DYN
  // type.
  if (type != ET_EXEC && type != ET_DYN) return refused("not an executable");
  if (machine != kMachine) return refused(fmt::format("built for ELF machine {}, this one is {}", machine, kMachine));
  return {};
}

std::expected<void, std::string> check_reported_version(const fs::path& file, std::string_view version,
                                                        std::chrono::milliseconds limit,
                                                        InstallationsInProgress* in_progress) {
  // The offered version is parsed first, so a malformed one is refused before any process is
  // started.
  auto expected = parse_semantic_version(version);
  if (!expected) return std::unexpected(fmt::format("the offered version {} is not a semantic version", version));

  int pipe_fds[2];
  // Both ends close on exec; the child gets the write end only through the dup2 onto standard
  // output, which makes a copy without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("cannot run the new executable: {}", errno_text(errno)));
  }
  Descriptor output(pipe_fds[0]);
  Descriptor output_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With input from /dev/null, a child that reads its input sees end of file at once instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Whatever this process holds open without close-on-exec stays here.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that whatever it starts ends with it; default signal handling and
  // an empty mask, whatever this thread has blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
  // kill(-pid) in end_and_reap and in abandon relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = file.string();
  std::string option = "--version";
  std::array<char*, 3> argv{const_cast<char*>(program.c_str()), option.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn answers the error number itself rather than setting errno.
  if (spawned != 0) return std::unexpected(fmt::format("cannot run the new executable: {}", errno_text(spawned)));
  // The parent's copy of the write end is closed, so the pipe reports end of file once the child
  // and everything it started have closed theirs.
  output_end.reset();
  // add_process refuses when the installation is already abandoned or the pid is already
  // registered; the child is then killed and reaped at once.
  if (in_progress != nullptr && !in_progress->add_process(pid)) {
    end_and_reap(pid);
    return std::unexpected(std::string(kInstallationAbandoned));
  }
  // Deregistration comes before reaping because abandon kills every registered group, and a pid
  // can be reused only once its leader has been reaped.
  const auto finish = [&] {
    if (in_progress != nullptr) in_progress->remove_process(pid);
    return end_and_reap(pid);
  };

  // A pidfd becomes readable when the process exits, so a single poll can wait for the exit and
  // for output together.
  Descriptor exited(pidfd_open_(pid, 0));
  if (exited.get() < 0) {
    const int error = errno;
    finish();
    return std::unexpected(fmt::format("cannot watch the new executable: {}", errno_text(error)));
  }

  // Its output, until it has ended (or closed its output and ended) or the time is up.
  std::string text;
  bool output_open = true;
  bool ended = false;
  const auto deadline = Clock::now() + limit;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::array<pollfd, 2> watched{pollfd{exited.get(), POLLIN, 0}, pollfd{output.get(), POLLIN, 0}};
    // Once the output is closed, only the pidfd is watched; the timeout is whatever remains of the
    // limit, recomputed each round.
    const int ready = ::poll(watched.data(), output_open ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll goes round again, and the next round breaks when no time is
    // left.
    if (ready <= 0) continue;
    if (output_open && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::array<char, 1024> buffer;
      const ssize_t n = ::read(output.get(), buffer.data(), buffer.size());
      // The pipe is still read past 4096 bytes, so the child never blocks on a full pipe; only the
      // keeping of text stops.
      if (n > 0 && text.size() < 4096) text.append(buffer.data(), static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) output_open = false;
    }
    if ((watched[0].revents & POLLIN) != 0) ended = true;
  }
  // The drain is non-blocking, so when a descendant still holds the write end, reading stops at
  // EAGAIN instead of waiting for it.
  if (ended && output_open) {
    // It has ended: what it wrote is in the pipe, unless something it started still holds it.
    ::fcntl(output.get(), F_SETFL, O_NONBLOCK);
    std::array<char, 1024> buffer;
    for (ssize_t n; text.size() < 4096 && (n = ::read(output.get(), buffer.data(), buffer.size())) > 0;) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  // The group is killed and reaped on every path, even after a normal exit, so nothing the child
  // started outlives the check.
  const int status = finish();
  // An abandonment overrides every other outcome, including a child that answered in time.
  if (in_progress != nullptr && in_progress->abandoned()) return std::unexpected(std::string(kInstallationAbandoned));
  // The timeout is reported before the exit status, because an unfinished child has just been
  // killed by end_and_reap.
  if (!ended) {
    return std::unexpected(fmt::format("the new executable did not answer --version within {}", duration_text(limit)));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected(fmt::format("the new executable's --version ended on signal {}", WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("the new executable's --version ended with status {}", WEXITSTATUS(status)));
  }
  // For the output "tervo 1.4.2\n" the word is "1.4.2", which must parse and compare equal to the
  // offered version.
  const std::string reported = last_word_of_first_line(text);
  auto parsed = parse_semantic_version(reported);
  if (!parsed) return std::unexpected(std::string("the new executable's --version reports no version"));
  if (compare_versions(*parsed, *expected) != 0) {
    return std::unexpected(fmt::format("the new executable reports version {}, not {}", reported, version));
  }
  return {};
}

}  // namespace tervo
