#include "shell/gtk/relaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tervo::gtk {
namespace {

// Through syscall: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open_(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal_(int pidfd, int signal, siginfo_t* info, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, info, flags));
}

using Clock = std::chrono::steady_clock;

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_web_process(const ChildProcess& child) { return child.name.starts_with("WebKit"); }

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<ChildProcess> child_processes() {
  std::vector<pid_t> pids;
  // Each thread's children, as the kernel lists them; without that list (a kernel built
  // without it), every process's parent.
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
      if (!children) continue;
      listed = true;
      for (pid_t pid = 0; children >> pid;) pids.push_back(pid);
    }
    ::closedir(tasks);
  }
  if (!listed) {
    const pid_t self = ::getpid();
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
        const std::string stat = read_small_file(std::string("/proc/") + entry->d_name + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == self) pids.push_back(static_cast<pid_t>(pid));
      }
      ::closedir(proc);
    }
  }
  std::vector<ChildProcess> children;
  for (const pid_t pid : pids) {
    std::string name = read_small_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    children.push_back({pid, std::move(name)});
  }
  return children;
}

void end_web_processes(std::chrono::milliseconds grace) {
  struct Ending {
    pid_t pid;
    int exited;  // a pidfd, readable once the process has ended
  };
  std::vector<Ending> ending;
  for (const auto& child : child_processes()) {
    if (!is_web_process(child)) continue;
    // Signalled through a pidfd where there is one: GLib may reap a child on a thread of its
    // own, and then its id can pass to another process.
    const int exited = pidfd_open_(child.pid, 0);
    if (exited < 0) continue;  // gone already
    ending.push_back({child.pid, exited});
    pidfd_send_signal_(exited, SIGTERM, nullptr, 0);
  }
  const auto deadline = Clock::now() + grace;
  for (auto& process : ending) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd watched{process.exited, POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    // Whatever did not end in time ends now, and reaping waits for it. One that GLib's child
    // watch has reaped meanwhile answers ECHILD at once.
    pidfd_send_signal_(process.exited, SIGKILL, nullptr, 0);
    ::close(process.exited);
    reap(process.pid);
  }
}

void adopt_inherited_children() {
  for (const auto& child : child_processes()) {
    g_child_watch_add(child.pid, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
  }
}

void close_descriptors_on_exec() {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor in turn.
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return;
  const int own = ::dirfd(descriptors);
  while (const dirent* entry = ::readdir(descriptors)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(descriptors);
}

}  // namespace tervo::gtk
