// What the whole application costs, measured on the real executable in the private desktop
// session: memory per process at rest and after a run of dictations, CPU at rest and while
// dictating (speaking and in a pause), the time from launch to the settings window's first
// paint, the rate of level events in the widget and the spacing of the frames as the stand-in
// service receives them.
//
// Run by hand, on an otherwise quiet machine, inside the private session:
//   scripts/desktop-session build/bench/tervo_app_bench [--launches N] [--dictations N]
//                                                      [--parts NAME,...] [--rounds N]
//                                                      [--composited] [--env NAME=VALUE]...
//                                                      [--program PATH]
// The memory is also measured after every tenth dictation, and the report gives its slope in
// MB per dictation from the tenth on: a day of dictation is hundreds of them, so the slope is
// what matters, not the first ten (--dictations 100 runs a hundred, about 25 minutes).
// --parts takes a dictation apart: each named part is repeated --rounds times (10) on its own,
// with the memory and CPU measured around it (kParts names them: show-hide, capture, levels,
// frames, breath, live), before any dictation (--dictations 0 for the parts alone). Every memory
// figure comes with the count of the web process's garbage collections so far (see
// install_collection_probe). --program runs another build of the executable, to compare with.
// --composited announces a compositing manager for the whole run, so that the application
// takes the screen as composited (its renderer and the widget's transparency depend on it).
// --env passes a variable to every instance of the application (an empty value unsets it),
// to compare one setting at a time. The report is Markdown for docs/performance.md.
//
// Memory is counted from /proc/PID/pagemap (root only: the page frame numbers are hidden from
// others): every resident page of the application's processes (the executable and every
// process it started) counts once, shared equally among those of them that map it. The
// kernel's PSS would also divide pages with every other program on the machine, so it moves
// with whatever else runs; this figure does not.

// Google Test (which the test support headers use) before Xlib, whose macros it would trip on.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app_under_test.h"
// Xlib names an event type ClientMessage; the stand-in names what a client sent so.
#undef ClientMessage
#include "dev_service.h"
#include "processes.h"
#include "speech_signal.h"
#include "support/target_window.h"
#include "support/compositing_manager.h"

namespace tervo::bench {
namespace {

using namespace tervo::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kBenchKey = "tvk_bench_7e2a91c4d05b";

// ----- the application's processes

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  std::uint64_t cpu_ticks = 0;  // user and system time, in clock ticks
};

std::optional<ProcessInfo> read_process(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The name is in parentheses and may hold spaces; the fields after it are plain.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the name: state (3), ppid (4), ..., utime (14), stime (15).
  if (fields.size() < 13) return std::nullopt;
  info.parent = static_cast<pid_t>(std::stol(fields[1]));
  info.cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return info;
}

// The executable and every process below it (the web and network processes).
std::vector<ProcessInfo> app_processes(pid_t root) {
  std::vector<ProcessInfo> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto info = read_process(static_cast<pid_t>(std::stol(name)))) all.push_back(*info);
  }
  std::vector<ProcessInfo> group;
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& info : all) {
      if (members.contains(info.parent) && !members.contains(info.pid)) {
        members.insert(info.pid);
        grew = true;
      }
    }
  }
  for (const auto& info : all) {
    if (members.contains(info.pid)) group.push_back(info);
  }
  return group;
}

// A short name for the report: the executable, or WebKit's helper processes by their role
// (the kernel keeps 15 characters of a name: "WebKitWebProces", "WebKitNetworkPr").
std::string role_of(const ProcessInfo& info, pid_t root) {
  if (info.pid == root) return "app";
  if (info.name.starts_with("WebKitWebProc")) return "web";
  if (info.name.starts_with("WebKitNetwork")) return "network";
  return info.name;
}

// ----- memory from pagemap

enum class PageKind { Anonymous, WebKit, MesaLlvm, OtherFile };

PageKind kind_of(const std::string& path) {
  if (path.empty() || path.front() == '[' || path.starts_with("/memfd:") || path.starts_with("/dev/shm") ||
      path.starts_with("/SYSV")) {
    return PageKind::Anonymous;
  }
  const std::string file = std::filesystem::path(path).filename().string();
  if (file.starts_with("libwebkit") || file.starts_with("libjavascriptcore") || file.starts_with("WebKit")) {
    return PageKind::WebKit;
  }
  if (file.starts_with("libLLVM") || file.find("_dri") != std::string::npos || file.starts_with("libgallium") ||
      file.starts_with("libGL") || file.starts_with("libEGL") || file.starts_with("libgbm") ||
      file.starts_with("libglapi") || file.starts_with("libvulkan") || file.starts_with("libdrm")) {
    return PageKind::MesaLlvm;
  }
  return PageKind::OtherFile;
}

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string path;
  std::uint64_t rss_kb = 0;
};

std::vector<Mapping> mappings_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<Mapping> mappings;
  static const std::regex header(R"(^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$)");
  for (std::string line; std::getline(file, line);) {
    std::smatch match;
    if (std::regex_match(line, match, header)) {
      Mapping mapping;
      mapping.start = std::stoull(match[1].str(), nullptr, 16);
      mapping.end = std::stoull(match[2].str(), nullptr, 16);
      mapping.path = match[3].str();
      mappings.push_back(std::move(mapping));
    } else if (line.starts_with("Rss:") && !mappings.empty()) {
      mappings.back().rss_kb = std::stoull(line.substr(4));
    }
  }
  return mappings;
}

struct ProcessMemory {
  pid_t pid = 0;
  std::string role;
  double share[4] = {0, 0, 0, 0};  // bytes by PageKind, each page divided among its holders
  [[nodiscard]] double total() const { return share[0] + share[1] + share[2] + share[3]; }
};

struct MemoryReport {
  std::vector<ProcessMemory> processes;
  double unique_bytes = 0;  // every page once: the sum of the shares
  double by_kind[4] = {0, 0, 0, 0};
  std::map<std::string, double> files;  // resident bytes of each mapped file, every page once
};

MemoryReport measure_memory(pid_t root) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  struct Held {
    std::vector<std::pair<std::uint64_t, PageKind>> pages;  // frame number and kind, once each
    std::unordered_map<std::uint64_t, std::string> paths;   // a file's frames, by frame number
  };
  std::vector<std::pair<ProcessInfo, Held>> held;
  for (const auto& info : app_processes(root)) {
    const int fd = ::open(("/proc/" + std::to_string(info.pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    Held h;
    std::vector<std::uint64_t> entries;
    for (const auto& mapping : mappings_of(info.pid)) {
      if (mapping.rss_kb == 0) continue;  // nothing resident: skip the (often huge) reservation
      const PageKind kind = kind_of(mapping.path);
      const std::uint64_t count = (mapping.end - mapping.start) / page;
      entries.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, 65'536)));
      for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, entries.size());
        const auto offset = static_cast<off_t>((mapping.start / page + done) * sizeof(std::uint64_t));
        const ssize_t got = ::pread(fd, entries.data(), n * sizeof(std::uint64_t), offset);
        if (got <= 0) break;
        const auto read_entries = static_cast<std::uint64_t>(got) / sizeof(std::uint64_t);
        for (std::uint64_t i = 0; i < read_entries; ++i) {
          const std::uint64_t entry = entries[i];
          if ((entry >> 63) == 0) continue;  // not present (no swap on the benchmark machines)
          const std::uint64_t frame = entry & ((std::uint64_t{1} << 55) - 1);
          if (frame == 0) {
            std::fprintf(stderr, "pagemap hides the page frames: run the benchmark as root\n");
            std::exit(1);
          }
          h.pages.emplace_back(frame, kind);
          if (kind != PageKind::Anonymous) h.paths.try_emplace(frame, mapping.path);
        }
        done += read_entries;
      }
    }
    ::close(fd);
    // A page mapped twice in one process (a JIT's two views of its code) counts once there.
    std::sort(h.pages.begin(), h.pages.end());
    h.pages.erase(std::unique(h.pages.begin(), h.pages.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  h.pages.end());
    held.emplace_back(info, std::move(h));
  }

  std::unordered_map<std::uint64_t, std::uint32_t> holders;
  for (const auto& [info, h] : held) {
    for (const auto& [frame, kind] : h.pages) ++holders[frame];
  }
  MemoryReport report;
  std::unordered_map<std::uint64_t, const std::string*> file_of;
  for (const auto& [info, h] : held) {
    for (const auto& [frame, path] : h.paths) file_of.try_emplace(frame, &path);
  }
  for (const auto& [frame, path] : file_of) report.files[*path] += static_cast<double>(page);
  for (const auto& [info, h] : held) {
    ProcessMemory memory;
    memory.pid = info.pid;
    memory.role = role_of(info, root);
    for (const auto& [frame, kind] : h.pages) {
      const double bytes = static_cast<double>(page) / holders[frame];
      memory.share[static_cast<int>(kind)] += bytes;
      report.by_kind[static_cast<int>(kind)] += bytes;
    }
    report.unique_bytes += memory.total();
    report.processes.push_back(memory);
  }
  return report;
}

double mb(double bytes) { return bytes / 1e6; }

// ----- CPU

std::map<pid_t, std::pair<std::string, std::uint64_t>> cpu_ticks(pid_t root) {
  std::map<pid_t, std::pair<std::string, std::uint64_t>> ticks;
  for (const auto& info : app_processes(root)) ticks[info.pid] = {role_of(info, root), info.cpu_ticks};
  return ticks;
}

struct CpuUse {
  double total = 0;  // per cent of one core
  std::map<std::string, double> by_role;
};

CpuUse cpu_between(const std::map<pid_t, std::pair<std::string, std::uint64_t>>& before,
                   const std::map<pid_t, std::pair<std::string, std::uint64_t>>& after, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double per_tick = 100.0 / (static_cast<double>(::sysconf(_SC_CLK_TCK)) * seconds);
  CpuUse use;
  for (const auto& [pid, entry] : after) {
    const auto it = before.find(pid);
    const std::uint64_t start = it == before.end() ? 0 : it->second.second;
    const double share = static_cast<double>(entry.second - start) * per_tick;
    use.total += share;
    use.by_role[entry.first] += share;
  }
  return use;
}

// ----- statistics

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::floor(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[std::min(index, values.size() - 1)];
}
double median(const std::vector<double>& values) { return percentile(values, 0.5); }

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ----- the application

struct Options {
  int launches = 10;
  int dictations = 10;
  std::vector<std::string> parts;
  int rounds = 10;
  std::string program;  // another build of the executable, to compare with
  bool composited = false;
  std::map<std::string, std::string> environment;
};

void write_settings(AppUnderTest& app) {
  write_file(app.config_dir() / "settings.json", finished_setup_settings());
}

// The renderer WebKit runs with, as the web process inherited it from the application.
std::string renderer_of(pid_t root) {
  for (const auto& info : app_processes(root)) {
    if (role_of(info, root) != "web") continue;
    const std::string environment = read_file("/proc/" + std::to_string(info.pid) + "/environ");
    const bool shared = environment.find(std::string("WEBKIT_DISABLE_DMABUF_RENDERER=1") + '\0') != std::string::npos;
    return shared ? "shared memory (WEBKIT_DISABLE_DMABUF_RENDERER=1)" : "DMA-BUF (WebKit's default)";
  }
  return "unknown (no web process)";
}

// The X side of a launch: the moment the settings window first shows the page's text, rather
// than a blank or cleared window.
class PaintWatch {
 public:
  PaintWatch() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~PaintWatch() { XCloseDisplay(display_); }
  PaintWatch(const PaintWatch&) = delete;
  PaintWatch& operator=(const PaintWatch&) = delete;

  // Polls until a viewable window titled "Tervo Dictation" of the settings window's size shows
  // the page's text; answers when, or none at the limit.
  std::optional<Clock::time_point> wait_for_paint(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (const auto window = find_settings(DefaultRootWindow(display_))) {
        if (painted(*window)) return Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

 private:
  std::optional<::Window> find_settings(::Window parent) {
    ::Window root_return = 0;
    ::Window parent_return = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, parent, &root_return, &parent_return, &children, &count) == 0) return std::nullopt;
    std::optional<::Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) == 0 || attributes.map_state != IsViewable) {
        continue;
      }
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        const bool ours = std::strcmp(name, "Tervo Dictation") == 0;
        XFree(name);
        if (ours && attributes.width == 480 && attributes.height >= 600) {
          found = children[i];
          break;
        }
      }
      found = find_settings(children[i]);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Text is drawn anti-aliased, in many shades; an unpainted or cleared window has one
  // colour, or a few where the window manager's frame or old screen contents show through.
  bool painted(::Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::set<unsigned long> shades;
    for (int y = 0; y < image->height && shades.size() < kPaintedShades; ++y) {
      for (int x = 0; x < image->width && shades.size() < kPaintedShades; ++x) shades.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return shades.size() >= kPaintedShades;
  }

  static constexpr std::size_t kPaintedShades = 32;

  Display* display_;
};

// Waits until every process of an ended instance has gone, so that the next one starts on a
// quiet machine.
void wait_gone(const std::vector<ProcessInfo>& processes) {
  eventually(
      [&] {
        return std::none_of(processes.begin(), processes.end(), [](const ProcessInfo& p) {
          return std::filesystem::exists("/proc/" + std::to_string(p.pid));
        });
      },
      std::chrono::seconds(10));
}

struct PaintTimes {
  std::vector<double> screen_ms;  // launch to the first painted pixels of the settings window
  std::vector<double> page_ms;    // launch to the page's own first contentful paint
};

PaintTimes measure_launches(const Options& options) {
  PaintTimes times;
  PaintWatch watch;
  for (int i = 0; i < options.launches; ++i) {
    AppUnderTest app;
    if (!options.program.empty()) app.program = options.program;
    app.environment = options.environment;
    write_settings(app);
    const auto wall_start = std::chrono::system_clock::now();
    const auto start = Clock::now();
    auto started = std::async(std::launch::async, [&] { app.start(); });
    const auto painted = watch.wait_for_paint(std::chrono::seconds(20));
    started.get();
    if (painted) times.screen_ms.push_back(std::chrono::duration<double, std::milli>(*painted - start).count());
    // The page's own account: its time origin plus its first contentful paint, on the wall
    // clock that the launch was also read from.
    try {
      app.page_ready("settings");
      const Json at = app.eval("settings",
                               "const paint = performance.getEntriesByName('first-contentful-paint')[0];"
                               "return paint ? performance.timeOrigin + paint.startTime : null;");
      if (at.is_number()) {
        const double launched =
            std::chrono::duration<double, std::milli>(wall_start.time_since_epoch()).count();
        times.page_ms.push_back(at.get<double>() - launched);
      }
    } catch (const std::exception&) {
      // No paint timing in this engine: the screen's figure stands alone.
    }
    const auto processes = app_processes(app.pid());
    std::fprintf(stderr, "launch %d: first paint %.0f ms\n", i + 1, times.screen_ms.empty() ? NAN : times.screen_ms.back());
    ::kill(app.pid(), SIGKILL);
    wait_gone(processes);
  }
  return times;
}

struct DictationRun {
  CpuUse cpu;
  CpuUse pause_cpu;  // the speaker silent, the widget still listening
  double level_hz = NAN;
  double bars_fps = NAN;     // while the bars move: they draw nothing at rest
  double bars_frames = NAN;  // intervals between frames drawn one after another
  std::vector<double> frame_gaps_ms;
};

// The last frame-statistics line of the log: the bars' frames, their rate while they moved, and
// the level events' rate.
struct FrameStats {
  double frames = NAN;
  double fps = NAN;
  double level_hz = NAN;
};
FrameStats frame_stats(const std::string& log) {
  static const std::regex line(R"(frames (\d+): avg [0-9.]+ ms \(([0-9.]+) fps\).*mic levels ([0-9.]+)/s)");
  FrameStats found;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    found = {std::stod((*it)[1].str()), std::stod((*it)[2].str()), std::stod((*it)[3].str())};
  }
  return found;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void print_memory(const char* title, const MemoryReport& report) {
  std::printf("\n%s: %.0f MB in all\n\n", title, mb(report.unique_bytes));
  std::printf("| process | pid | MB | anonymous | WebKit/JSC | Mesa/LLVM | other files |\n");
  std::printf("| --- | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (const auto& p : report.processes) {
    std::printf("| %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f |\n", p.role.c_str(), p.pid, mb(p.total()),
                mb(p.share[0]), mb(p.share[1]), mb(p.share[2]), mb(p.share[3]));
  }
  std::printf("| all | | %.1f | %.1f | %.1f | %.1f | %.1f |\n", mb(report.unique_bytes), mb(report.by_kind[0]),
              mb(report.by_kind[1]), mb(report.by_kind[2]), mb(report.by_kind[3]));
  std::vector<std::pair<double, std::string>> files;
  for (const auto& [path, bytes] : report.files) files.emplace_back(bytes, path);
  std::sort(files.rbegin(), files.rend());
  std::printf("\nlargest files:");
  for (std::size_t i = 0; i < std::min<std::size_t>(files.size(), 12); ++i) {
    std::printf("%s %s %.1f", i == 0 ? "" : ",", std::filesystem::path(files[i].second).filename().c_str(),
                mb(files[i].first));
  }
  std::printf("\n");
}

double role_bytes(const MemoryReport& report, const std::string& role, int kind = -1) {
  double bytes = 0;
  for (const auto& p : report.processes) {
    if (p.role == role) bytes += kind < 0 ? p.total() : p.share[kind];
  }
  return bytes;
}

// The memory after a count of repetitions (dictations, or rounds of a part), and the web
// process's garbage collections seen so far.
struct MemoryPoint {
  int count = 0;
  MemoryReport report;
  int collections = -1;
};

// The least-squares slope of the whole application's memory over the count, from `from` on.
double slope_mb(const std::vector<MemoryPoint>& points, int from) {
  std::vector<std::pair<double, double>> xy;
  for (const auto& point : points) {
    if (point.count >= from) xy.emplace_back(point.count, mb(point.report.unique_bytes));
  }
  if (xy.size() < 2) return NAN;
  double mx = 0;
  double my = 0;
  for (const auto& [x, y] : xy) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(xy.size());
  my /= static_cast<double>(xy.size());
  double sxy = 0;
  double sxx = 0;
  for (const auto& [x, y] : xy) {
    sxy += (x - mx) * (y - my);
    sxx += (x - mx) * (x - mx);
  }
  return sxx > 0 ? sxy / sxx : NAN;
}

void print_series(const char* counted, const std::vector<MemoryPoint>& points) {
  std::printf("| %s | all MB | app | web | web anonymous | network | collections |\n", counted);
  std::printf("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (const auto& point : points) {
    const auto& r = point.report;
    std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.1f | %d |\n", point.count, mb(r.unique_bytes),
                mb(role_bytes(r, "app")), mb(role_bytes(r, "web")),
                mb(role_bytes(r, "web", static_cast<int>(PageKind::Anonymous))), mb(role_bytes(r, "network")),
                point.collections);
  }
}

void print_cpu(const char* title, const CpuUse& use) {
  std::printf("%s: %.1f %% of a core (", title, use.total);
  bool first = true;
  for (const auto& [role, share] : use.by_role) {
    std::printf("%s%s %.1f", first ? "" : ", ", role.c_str(), share);
    first = false;
  }
  std::printf(")\n");
}

// ----- the web process's garbage collections

// The settings page (shown throughout) registers a new object with a FinalizationRegistry ten
// times a second and drops it: every collection of the web process's JavaScript heap, which all
// three pages share, finalizes those that died since the last one, in one go. The count of
// such batches is the count of collections that ran (give or take one that found none).
void install_collection_probe(AppUnderTest& app) {
  app.eval("settings", R"JS(
    if (!window.benchCollections) {
      window.benchCollections = 0;
      let batch = false;
      const registry = new FinalizationRegistry(() => {
        if (batch) return;
        batch = true;
        window.benchCollections += 1;
        setTimeout(() => { batch = false; }, 0);
      });
      setInterval(() => registry.register({}, 0), 100);
    }
    return true;
  )JS");
}

int collections_seen(AppUnderTest& app) {
  const Json count = app.eval("settings", "return window.benchCollections ?? -1;");
  return count.is_number_integer() ? count.get<int>() : -1;
}

// ----- a dictation taken apart

// What the parts need of the running application.
struct PartContext {
  AppUnderTest& app;
  dev::DevService& service;
  std::string play;         // plays the speech into the private session's microphone
  std::size_t streams = 0;  // the streams the stand-in has seen so far
};

void wait_widget_visible(AppUnderTest& app, bool visible) {
  if (!eventually([&] { return app.window("widget")["visible"] == visible; }, std::chrono::seconds(10))) {
    throw std::runtime_error(visible ? "the widget did not show" : "the widget did not hide");
  }
}

void hide_widget(AppUnderTest& app) {
  app.eval("widget", "return window.__TERVO_IPC__.invoke('hide_widget');");
  wait_widget_visible(app, false);
}

// The widget shown as the shortcut shows it and hidden again, nothing captured: the page stays
// idle.
void show_hide_round(PartContext& context) {
  context.app.control(Json{{"op", "show"}, {"window", "widget"}});
  wait_widget_visible(context.app, true);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  hide_widget(context.app);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// A capture with the widget hidden: 4 s of speech and 5 s of pause, streamed to the stand-in.
// Its level and live events reach the page, which has no dictation running and so draws
// nothing and types nothing.
void capture_round(PartContext& context) {
  context.app.eval("widget", "return window.__TERVO_IPC__.invoke('start_capture', { output: 'native' });");
  auto spoken = std::async(std::launch::async, [&] { return run_shell(context.play); });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  spoken.get();
  context.app.eval("widget", "return window.__TERVO_IPC__.invoke('stop_capture');");
  if (!context.service.wait_for_stream_end(context.streams++, std::chrono::seconds(30))) {
    throw std::runtime_error("the capture's stream did not end");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// 10 s of level events at the microphone's rate, 45 a second, fed through the test control
// socket into the same delivery as the microphone's; the widget hidden and idle, so the bars
// store each level and draw nothing.
void levels_round(PartContext& context) {
  constexpr int kLevels = 450;
  const auto start = Clock::now();
  for (int i = 0; i < kLevels; ++i) {
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / 45));
    const double level = 0.5 + 0.4 * std::sin(i * 0.3);
    context.app.control(Json{{"op", "emit"}, {"window", "widget"}, {"event", "mic-level"}, {"payload", level}});
  }
}

// 10 s of the bars' frames alone: the shown widget's canvas redrawn every animation frame, as
// the bars draw it while they move, with no event arriving.
void frames_round(PartContext& context) {
  context.app.control(Json{{"op", "show"}, {"window", "widget"}});
  wait_widget_visible(context.app, true);
  context.app.eval("widget", R"JS(
    const canvas = document.getElementById('wave');
    const context = canvas.getContext('2d');
    const end = performance.now() + 10000;
    await new Promise((done) => {
      const frame = (now) => {
        const ratio = devicePixelRatio || 1;
        const width = canvas.width / ratio;
        const height = canvas.height / ratio;
        context.setTransform(ratio, 0, 0, ratio, 0, 0);
        context.clearRect(0, 0, width, height);
        context.globalAlpha = 0.92;
        context.beginPath();
        for (let i = 0; i < 15; i++) {
          const h = 1.75 + (height - 3) * (0.5 + 0.5 * Math.sin(now / 150 + i));
          context.roundRect((width - 57.75) / 2 + 4 * i, (height - h) / 2, 1.75, h, 0.875);
        }
        context.fill();
        if (now < end) requestAnimationFrame(frame);
        else done();
      };
      requestAnimationFrame(frame);
    });
  )JS");
  hide_widget(context.app);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// 10 s of the recording dot's breathing alone, as the listening widget steps it while the bars
// rest: twenty steps a second, straight from the timer, through the page's prepared steps (the
// dot's data-breath attribute).
void breath_round(PartContext& context) {
  context.app.control(Json{{"op", "show"}, {"window", "widget"}});
  wait_widget_visible(context.app, true);
  context.app.eval("widget", R"JS(
    const root = document.documentElement;
    const before = root.dataset.state;
    root.dataset.state = 'listening';
    const dot = document.querySelector('.dot');
    const start = performance.now();
    await new Promise((done) => {
      const step = () => {
        const elapsed = performance.now() - start;
        dot.setAttribute('data-breath', String(Math.round(elapsed / 50) % 30));
        if (elapsed > 10000) return done();
        setTimeout(step, 50);
      };
      step();
    });
    dot.removeAttribute('data-breath');
    root.dataset.state = before;
  )JS");
  hide_widget(context.app);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// 10 s of live display events, five a second with a growing text (a real dictation has about
// one), for a session the page does not run: their delivery and parsing alone.
void live_round(PartContext& context) {
  const auto start = Clock::now();
  std::string text;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_until(start + i * std::chrono::milliseconds(200));
    text += "word ";
    context.app.control(Json{{"op", "emit"},
                             {"window", "widget"},
                             {"event", "live"},
                             {"payload", Json{{"id", 999'999}, {"type", "display"}, {"display", "original"}, {"text", text}}}});
  }
}

struct Part {
  const char* name;
  const char* what;
  void (*round)(PartContext&);
};

const Part kParts[] = {
    {"show-hide", "the widget shown for 2 s and hidden, nothing captured", &show_hide_round},
    {"capture", "4 s of speech and 5 s of pause captured with the widget hidden", &capture_round},
    {"levels", "10 s of level events, 45 a second, through the test control socket, the widget hidden", &levels_round},
    {"frames", "10 s of the bars' frames in the shown widget, no events", &frames_round},
    {"breath", "10 s of the recording dot's breathing in the shown widget, the bars at rest", &breath_round},
    {"live", "10 s of live display events, 5 a second, for no session of the page", &live_round},
};

const Part* find_part(const std::string& name) {
  for (const auto& part : kParts) {
    if (name == part.name) return &part;
  }
  return nullptr;
}

void run_part(PartContext& context, pid_t root, const Part& part, int rounds) {
  std::printf("\n## Part \"%s\": %s; %d rounds\n\n", part.name, part.what, rounds);
  std::vector<MemoryPoint> points;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  points.push_back({0, measure_memory(root), collections_seen(context.app)});
  const int every = std::max(1, rounds / 5);
  std::vector<double> cpu;
  std::map<std::string, std::vector<double>> cpu_roles;
  for (int round = 1; round <= rounds; ++round) {
    const auto before = cpu_ticks(root);
    const auto from = Clock::now();
    part.round(context);
    const CpuUse use = cpu_between(before, cpu_ticks(root), Clock::now() - from);
    cpu.push_back(use.total);
    for (const auto& [role, share] : use.by_role) cpu_roles[role].push_back(share);
    if (round % every == 0 || round == rounds) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      points.push_back({round, measure_memory(root), collections_seen(context.app)});
      std::fprintf(stderr, "%s, round %d: %.1f MB\n", part.name, round, mb(points.back().report.unique_bytes));
    }
  }
  print_series("rounds", points);
  const auto& first = points.front().report;
  const auto& last = points.back().report;
  std::printf("\ngrowth: %+.1f MB (app %+.1f, web %+.1f, of it anonymous %+.1f); slope %.2f MB per round\n",
              mb(last.unique_bytes - first.unique_bytes), mb(role_bytes(last, "app") - role_bytes(first, "app")),
              mb(role_bytes(last, "web") - role_bytes(first, "web")),
              mb(role_bytes(last, "web", static_cast<int>(PageKind::Anonymous)) -
                 role_bytes(first, "web", static_cast<int>(PageKind::Anonymous))),
              slope_mb(points, 0));
  std::printf("CPU during the rounds: %.1f %% of a core (", median(cpu));
  bool first_role = true;
  for (const auto& [role, values] : cpu_roles) {
    std::printf("%s%s %.1f", first_role ? "" : ", ", role.c_str(), median(values));
    first_role = false;
  }
  std::printf(")\n");
}

int run(const Options& options) {
  std::optional<CompositingManager> compositor;
  if (options.composited) compositor.emplace();
  std::printf("# tervo_app_bench\n\nload average at start: %s\n", load_average().c_str());
  std::printf("screen: %s\n", options.composited ? "composited (a compositing manager owns _NET_WM_CM_S0)"
                                                  : "not composited");
  for (const auto& [name, value] : options.environment) std::printf("environment: %s=%s\n", name.c_str(), value.c_str());

  if (options.launches > 0) {
    const auto paint = measure_launches(options);
    std::printf("\nlaunch to first paint of the settings window, median of %zu: %.0f ms on screen", paint.screen_ms.size(),
                median(paint.screen_ms));
    if (!paint.screen_ms.empty()) {
      std::printf(" (%.0f to %.0f)", *std::min_element(paint.screen_ms.begin(), paint.screen_ms.end()),
                  *std::max_element(paint.screen_ms.begin(), paint.screen_ms.end()));
    }
    std::printf("; the page's first contentful paint %.0f ms\n", median(paint.page_ms));
  }

  auto started = dev::DevService::start();
  if (!started) {
    std::fprintf(stderr, "the stand-in service did not start: %s\n", started.error().c_str());
    return 1;
  }
  auto service = std::move(*started);
  dev::StreamScript script;
  script.steps.emplace_back(dev::step::WaitText{"session.start"});
  script.steps.emplace_back(dev::step::SendText{dev::msg::started()});
  script.steps.emplace_back(dev::step::Dictate{});
  service->set_stream_script(script);

  AppUnderTest app;
  if (!options.program.empty()) app.program = options.program;
  app.environment = options.environment;
  const fs::path ca = app.home() / "service-ca.pem";
  write_file(ca, service->pki().ca_cert_pem);
  app.environment["TERVO_TEST_API_BASE"] = service->api_base();
  app.environment["SSL_CERT_FILE"] = ca.string();
  write_settings(app);
  run_shell("secret-tool clear service io.tervo.dictation username dev-api-key 2>&1");
  const auto stored = run_shell(std::string("printf '%s' '") + kBenchKey +
                                "' | secret-tool store --label='bench key' service io.tervo.dictation username dev-api-key");
  if (stored.status != 0) {
    std::fprintf(stderr, "cannot store the key: %s\n", stored.out.c_str());
    return 1;
  }

  app.start();
  for (const char* page : {"settings", "widget", "setup"}) {
    if (!app.page_ready(page)) {
      std::fprintf(stderr, "the %s page did not load\n", page);
      return 1;
    }
  }
  const pid_t root = app.pid();
  std::printf("renderer: %s\n", renderer_of(root).c_str());
  install_collection_probe(app);

  // At rest: the settings window shown, the other two pages loaded and hidden. The web
  // process spends its first seconds loading the pages, so the CPU is measured over the ten
  // seconds after the memory.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const MemoryReport idle_memory = measure_memory(root);
  const auto idle_before = cpu_ticks(root);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const CpuUse idle_cpu = cpu_between(idle_before, cpu_ticks(root), Clock::now() - idle_start);
  print_memory("\n## Memory after 10 s at rest", idle_memory);
  std::printf("\n");
  print_cpu("CPU at rest (the next 10 s)", idle_cpu);

  // Four seconds of speech, then five of the speaker's silence (the noise floor): a dictation
  // is mostly pauses, and the widget listens through them.
  const auto speech = make_speech_signal(4.0, 0.5, 5.0);
  const fs::path speech_file = app.home() / "speech.raw";
  write_file(speech_file, raw_bytes(speech.samples));
  const std::string play = speech_playback_command(speech_file.string());

  PartContext part_context{app, *service, play};
  for (const auto& name : options.parts) run_part(part_context, root, *find_part(name), options.rounds);

  if (options.dictations > 0) {
    TargetWindow target(TERVO_TEXT_WINDOW);
    if (!target.wait_for([](const std::string& line) { return line == "ready"; }, std::chrono::seconds(20))) {
      std::fprintf(stderr, "the target window did not start\n");
      return 1;
    }
    std::vector<MemoryPoint> series{{0, idle_memory, collections_seen(app)}};
    const std::size_t streams_before = part_context.streams;
    std::vector<DictationRun> runs;
    for (int i = 0; i < options.dictations; ++i) {
      const std::size_t started_before = count_of(read_file(app.log_file()), "capture started");
      std::system("xdotool key shift+alt+space");
      if (!eventually([&] { return count_of(read_file(app.log_file()), "capture started") > started_before; })) {
        std::fprintf(stderr, "dictation %d did not start:\n%s\n", i + 1, read_file(app.log_file()).c_str());
        return 1;
      }
      auto spoken = std::async(std::launch::async, [&] { return run_shell(play); });
      // The private session's microphone lags the player by about a second; the window
      // measured is the speech itself.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto before = cpu_ticks(root);
      const auto from = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(4));
      DictationRun run;
      run.cpu = cpu_between(before, cpu_ticks(root), Clock::now() - from);
      // The pause from its second second on, once the bars have fallen back to rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
      const auto pause_before = cpu_ticks(root);
      const auto pause_from = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
      run.pause_cpu = cpu_between(pause_before, cpu_ticks(root), Clock::now() - pause_from);
      spoken.get();
      std::system("xdotool key shift+alt+space");
      const auto record = service->wait_for_stream_end(streams_before + static_cast<std::size_t>(i), std::chrono::seconds(30));
      if (!record) {
        std::fprintf(stderr, "dictation %d: the stream did not end\n", i + 1);
        return 1;
      }
      // The frames held while the connection opened arrive at once; the steady stream after
      // half a second is what the microphone's buffer shapes.
      std::optional<Clock::time_point> first;
      std::optional<Clock::time_point> last;
      for (const auto& message : record->messages) {
        if (message.kind != dev::ClientMessage::Kind::Binary) continue;
        if (!first) first = message.at;
        if (message.at - *first >= std::chrono::milliseconds(500) && last) {
          run.frame_gaps_ms.push_back(std::chrono::duration<double, std::milli>(message.at - *last).count());
        }
        last = message.at;
      }
      eventually([&] { return app.window("widget")["visible"] == false; }, std::chrono::seconds(30));
      const FrameStats stats = frame_stats(read_file(app.log_file()));
      run.bars_frames = stats.frames;
      run.bars_fps = stats.fps;
      run.level_hz = stats.level_hz;
      std::fprintf(stderr,
                   "dictation %d: CPU %.1f %% speaking, %.1f %% in the pause, levels %.0f/s, bars %.0f frames "
                   "(%.0f fps while moving), %zu frames at the service\n",
                   i + 1, run.cpu.total, run.pause_cpu.total, run.level_hz, run.bars_frames, run.bars_fps,
                   run.frame_gaps_ms.size() + 1);
      runs.push_back(std::move(run));
      if ((i + 1) % 10 == 0) {
        // The widget has just hidden; a few seconds let the web process's collector catch up.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        series.push_back({i + 1, measure_memory(root), collections_seen(app)});
        std::fprintf(stderr, "after %d dictations: %.1f MB\n", i + 1, mb(series.back().report.unique_bytes));
      }
    }

    std::this_thread::sleep_for(std::chrono::seconds(10));
    const MemoryReport after_memory = measure_memory(root);
    print_memory(("\n## Memory after " + std::to_string(options.dictations) + " dictations and 10 s at rest").c_str(),
                 after_memory);
    std::printf("\ngrowth over the dictations: %+.1f MB\n", mb(after_memory.unique_bytes - idle_memory.unique_bytes));
    std::printf("\n## Memory every tenth dictation\n\n");
    print_series("dictations", series);
    if (series.size() >= 3) {
      const auto& tenth = series[1];
      const auto& last = series.back();
      std::printf("\nfrom the 10th to the %dth dictation: %+.1f MB (web anonymous %+.1f); slope %.3f MB per "
                  "dictation\n",
                  last.count, mb(last.report.unique_bytes - tenth.report.unique_bytes),
                  mb(role_bytes(last.report, "web", static_cast<int>(PageKind::Anonymous)) -
                     role_bytes(tenth.report, "web", static_cast<int>(PageKind::Anonymous))),
                  slope_mb(series, 10));
    }

    std::vector<double> cpu;
    std::map<std::string, std::vector<double>> cpu_roles;
    std::vector<double> pause_cpu;
    std::map<std::string, std::vector<double>> pause_roles;
    std::vector<double> levels;
    std::vector<double> fps;
    std::vector<double> drawn;
    std::vector<double> gaps;
    for (const auto& run : runs) {
      cpu.push_back(run.cpu.total);
      for (const auto& [role, share] : run.cpu.by_role) cpu_roles[role].push_back(share);
      pause_cpu.push_back(run.pause_cpu.total);
      for (const auto& [role, share] : run.pause_cpu.by_role) pause_roles[role].push_back(share);
      levels.push_back(run.level_hz);
      fps.push_back(run.bars_fps);
      drawn.push_back(run.bars_frames);
      gaps.insert(gaps.end(), run.frame_gaps_ms.begin(), run.frame_gaps_ms.end());
    }
    std::printf("\n## During a dictation (median of %zu)\n\n", runs.size());
    static const std::regex microphone(R"(microphone: [^\n]*)");
    const std::string log = read_file(app.log_file());
    std::vector<std::string> microphone_lines;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), microphone); it != std::sregex_iterator(); ++it) {
      if (std::find(microphone_lines.begin(), microphone_lines.end(), it->str()) == microphone_lines.end()) {
        microphone_lines.push_back(it->str());
        std::printf("%s\n", it->str().c_str());
      }
    }
    const auto print_cpu_median = [](const char* title, const std::vector<double>& totals,
                                     const std::map<std::string, std::vector<double>>& roles) {
      std::printf("%s: %.1f %% of a core (", title, median(totals));
      bool first_role = true;
      for (const auto& [role, values] : roles) {
        std::printf("%s%s %.1f", first_role ? "" : ", ", role.c_str(), median(values));
        first_role = false;
      }
      std::printf("); highest %.1f %%\n", *std::max_element(totals.begin(), totals.end()));
    };
    print_cpu_median("CPU while speaking", cpu, cpu_roles);
    print_cpu_median("CPU in a pause (listening, the speaker silent)", pause_cpu, pause_roles);
    std::printf("level events in the widget: %.0f/s (lowest %.0f/s)\n", median(levels),
                *std::min_element(levels.begin(), levels.end()));
    std::printf("level bars: %.0f frames drawn per dictation, %.0f frames/s while they move\n", median(drawn),
                median(fps));
    std::printf("gap between frames at the service: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%zu gaps)\n",
                percentile(gaps, 0.5), percentile(gaps, 0.95), percentile(gaps, 1.0), gaps.size());
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  return 0;
}

}  // namespace
}  // namespace tervo::bench

int main(int argc, char** argv) {
  tervo::bench::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--launches" && has_value) {
      options.launches = std::stoi(argv[++i]);
    } else if (arg == "--dictations" && has_value) {
      options.dictations = std::stoi(argv[++i]);
    } else if (arg == "--parts" && has_value) {
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) {
        if (tervo::bench::find_part(name) == nullptr) {
          std::fprintf(stderr, "no part %s; the parts are:", name.c_str());
          for (const auto& part : tervo::bench::kParts) std::fprintf(stderr, " %s", part.name);
          std::fprintf(stderr, "\n");
          return 2;
        }
        options.parts.push_back(name);
      }
    } else if (arg == "--program" && has_value) {
      options.program = argv[++i];
    } else if (arg == "--rounds" && has_value) {
      options.rounds = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--composited") {
      options.composited = true;
    } else if (arg == "--env" && has_value) {
      const std::string setting = argv[++i];
      const auto equals = setting.find('=');
      if (equals == std::string::npos) {
        std::fprintf(stderr, "--env wants NAME=VALUE\n");
        return 2;
      }
      options.environment[setting.substr(0, equals)] = setting.substr(equals + 1);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--launches N] [--dictations N] [--parts NAME,...] [--rounds N] [--composited] "
                   "[--env NAME=VALUE]... [--program PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  if (std::getenv("TERVO_TEST_SESSION") == nullptr) {
    std::fprintf(stderr, "run inside scripts/desktop-session: no private desktop session\n");
    return 2;
  }
  try {
    return tervo::bench::run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
