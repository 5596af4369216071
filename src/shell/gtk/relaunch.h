#pragma once

// What starting the program again in the same process takes on Linux: the process keeps its
// id, and with it its children and every descriptor not marked close-on-exec. Whatever the
// old image leaves would stay for good: its web processes as dead children that nobody
// reaps, its descriptors as open files of the new image.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tervo::gtk {

// The processes whose parent is this one, with their command names (/proc/<pid>/comm).
struct ChildProcess {
  pid_t pid = 0;
  std::string name;
};
std::vector<ChildProcess> child_processes();

// Ends this process's WebKit helper processes (web, network, GPU): asks them to end
// (SIGTERM), kills those still there after `grace`, and reaps every one of them. Other
// children (a browser the user was sent to) are left alone.
void end_web_processes(std::chrono::milliseconds grace);

// In a new image: children that the previous image started, still running, are reaped by the
// event loop when they end, as GLib reaps its own.
void adopt_inherited_children();

// Marks every descriptor above standard error close-on-exec, so that the new image inherits
// none of them, whoever opened them and however.
void close_descriptors_on_exec();

}  // namespace tervo::gtk
