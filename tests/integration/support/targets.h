#pragma once

// The target applications of the delivery tests and benchmarks, each with the way to read
// what its field holds: text_window.cpp (GTK) and the Qt and Tk scripts report on their
// standard output, the terminals run terminal_reader.py, which writes a report file, and
// Chromium shows its textarea's text in the page title.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "support/target_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tervo::testing {

namespace fs = std::filesystem;

inline const fs::path kSupport = fs::path(TERVO_SOURCE_DIR) / "tests/integration/support";
inline const std::string kPython = "/usr/bin/python3";

// A running target application and how to read what its field holds.
class Target {
 public:
  virtual ~Target() = default;
  // Its process, or none when its windows do not say (Tk).
  virtual std::optional<std::int32_t> pid() = 0;
  virtual bool ready() = 0;
  // The whole text of its field, as it reports it last; none before any report.
  virtual std::optional<std::string> text() = 0;
  // Whether the field holds exactly the text.
  virtual bool holds(const std::string& expected) { return text() == expected; }
  // Whether the field has the focus, once the window has the X input focus.
  virtual bool field_focused() { return true; }
  // Whether a key has reached the field; targets that take keys as soon as they have the focus
  // do not say.
  virtual bool keys_arrive() { return true; }
};

// Targets that report on their standard output (text_window.cpp and the Python ones).
class ReportingTarget : public Target {
 public:
  ReportingTarget(const std::string& executable, std::vector<std::string> options, bool has_pid = true)
      : window_(executable, std::move(options)), has_pid_(has_pid) {}
  std::optional<std::int32_t> pid() override { return has_pid_ ? std::optional(window_.pid()) : std::nullopt; }
  bool ready() override { return window_.count("ready") > 0; }
  std::optional<std::string> text() override { return window_.text(); }
  TargetWindow& window() { return window_; }

 private:
  TargetWindow window_;
  bool has_pid_;
};

// tk_text.py: its windows name no process, so only its reports tell when the field has the
// keyboard (Tk hands the field the focus once its window has the X input focus).
class TkTarget : public ReportingTarget {
 public:
  TkTarget() : ReportingTarget(kPython, {(kSupport / "tk_text.py").string()}, false) {}
  bool field_focused() override { return window().count("focused") > window().count("unfocused"); }
};

// A terminal running terminal_reader.py, which appends its reports to a file.
class TerminalTarget : public Target {
 public:
  TerminalTarget(const std::string& executable, std::vector<std::string> options, fs::path reports)
      : reports_(fresh(std::move(reports))), window_(executable, with_reader(std::move(options), reports_)) {}
  std::optional<std::int32_t> pid() override { return window_.pid(); }
  bool ready() override { return last("ready").has_value(); }
  std::optional<std::string> text() override {
    auto line = last("text ");
    if (!line) return std::nullopt;
    return TargetWindow::unhex(line->substr(5));
  }

 private:
  // The reports of an earlier target with the same file are not this one's.
  static fs::path fresh(fs::path reports) {
    fs::remove(reports);
    return reports;
  }
  static std::vector<std::string> with_reader(std::vector<std::string> options, const fs::path& reports) {
    options.insert(options.end(), {kPython, (kSupport / "terminal_reader.py").string(), reports.string()});
    return options;
  }
  std::optional<std::string> last(const std::string& prefix) {
    std::ifstream in(reports_);
    std::optional<std::string> found;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) found = line;
    }
    return found;
  }
  fs::path reports_;
  TargetWindow window_;
};

// Chromium with textarea.html, which puts its text into the page title.
class ChromiumTarget : public Target {
 public:
  explicit ChromiumTarget(const fs::path& profile)
      : window_("/usr/bin/chromium",
                {"--no-sandbox", "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--password-store=basic", "--user-data-dir=" + profile.string(),
                 "--app=file://" + (kSupport / "textarea.html").string()}),
        connection_(x11::Connection::open()),
        display_(connection_ ? connection_->get() : nullptr) {}
  std::optional<std::int32_t> pid() override { return window_.pid(); }
  bool ready() override { return title() == "ready" || field_focused(); }
  bool field_focused() override { return title() == "focused" || keys_arrive(); }
  bool keys_arrive() override { return title() == "keys"; }
  std::optional<std::string> text() override {
    const std::string name = title();
    if (name.empty() || name[0] != 'T') return std::nullopt;
    return TargetWindow::unhex(name.substr(1, name.find_first_not_of("0123456789abcdef", 1) - 1));
  }
  // Long texts come as their length and hash.
  bool holds(const std::string& expected) override {
    const std::string name = title();
    if (name.rfind('D', 0) != 0) return text() == expected;
    std::uint32_t hash = 0x811c9dc5;
    for (const char c : expected) hash = (hash ^ static_cast<unsigned char>(c)) * 0x01000193;
    char digest[32];
    std::snprintf(digest, sizeof digest, "D%zu:%x", expected.size(), hash);
    return name == digest;
  }

 private:
  // The name of the process's managed window; its windows come and go while it starts.
  std::string title() {
    if (!display_) return "";
    x11::ErrorTrap trap(display_);
    const Atom clients = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    const Atom wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    for (const unsigned long window : property(DefaultRootWindow(display_), clients, XA_WINDOW)) {
      const auto pid = property(window, wm_pid, XA_CARDINAL);
      if (pid.empty() || static_cast<pid_t>(pid[0]) != window_.pid()) continue;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, remaining = 0;
      unsigned char* data = nullptr;
      std::string name;
      if (XGetWindowProperty(display_, window, wm_name, 0, 1 << 20, False, utf8, &type, &format, &items, &remaining,
                             &data) == Success &&
          data) {
        name.assign(reinterpret_cast<char*>(data), items);
      }
      if (data) XFree(data);
      return name;
    }
    return "";
  }
  std::vector<unsigned long> property(unsigned long window, Atom name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display_, window, name, 0, 1 << 16, False, type, &actual, &format, &items, &remaining,
                           &data) == Success &&
        data && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + items);
    }
    if (data) XFree(data);
    return out;
  }

  TargetWindow window_;
  std::expected<x11::Connection, std::string> connection_;
  Display* display_;
};


enum class Kind { Xterm, Sakura, Gtk, Chromium, Qt, Tk };

struct Case {
  Kind kind;
  const char* layout;
};

inline std::string case_label(const Case& c) {
  static const char* const kNames[] = {"xterm", "sakura", "gtk", "chromium", "qt", "tk"};
  return std::string(kNames[static_cast<int>(c.kind)]) + "_" + c.layout;
}

inline void PrintTo(const Case& c, std::ostream* out) { *out << case_label(c); }


// Starts the target application; reports and profiles go to `scratch`.
inline std::unique_ptr<Target> start_target(Kind kind, const std::string& text_window, const fs::path& scratch) {
  switch (kind) {
    case Kind::Xterm:
      return std::make_unique<TerminalTarget>("/usr/bin/xterm", std::vector<std::string>{"-u8", "-e"},
                                              scratch / "xterm-reports");
    case Kind::Sakura:
      return std::make_unique<TerminalTarget>("/usr/bin/sakura", std::vector<std::string>{"-e"},
                                              scratch / "sakura-reports");
    case Kind::Gtk: return std::make_unique<ReportingTarget>(text_window, std::vector<std::string>{"--multiline"});
    case Kind::Chromium: return std::make_unique<ChromiumTarget>(scratch / "chromium-profile");
    case Kind::Qt:
      return std::make_unique<ReportingTarget>(kPython, std::vector<std::string>{(kSupport / "qt_text_edit.py").string()});
    case Kind::Tk: return std::make_unique<TkTarget>();
  }
  return nullptr;
}

}  // namespace tervo::testing
