/*
 * Runs the test target as a child process whose standard input and output are pipes: tests write
 * command lines to it and read its report lines back. A reader thread splits the child's output
 * into lines, stamps each with the time its chunk arrived, and appends it to a list under a mutex,
 * waking any waiter. The wait methods scan that list from an index a caller took with report_count
 * before sending, so an earlier matching report is not taken for the answer. Field and clipboard
 * text pass as lowercase hex, two digits per byte.
 */
#pragma once

// The test target application (text_window.cpp) as a child process: its reports are read on a
// thread of their own, and the tests wait for the one they expect.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tervo::testing {

class TargetWindow {
 public:
  using Clock = std::chrono::steady_clock;
  struct Report {
    std::string line;
    Clock::time_point at;
  };

  TargetWindow(const std::string& executable, std::vector<std::string> options = {}) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's ends of the pipes become its input and output; closing the parent's ends in the
    // child lets the child see end of file on its input once input_ is closed.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> args{executable};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + executable);
    input_ = to_child[1];
    // The reader thread owns the read end of the output pipe and closes it when it stops.
    reader_ = std::thread([this, fd = from_child[0]] { read_reports(fd); });
  }

  // The child is stopped and reaped first, so its output pipe ends and the read in read_reports
  // returns, letting join finish.
  ~TargetWindow() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(input_);
    reader_.join();
  }

  TargetWindow(const TargetWindow&) = delete;
  TargetWindow& operator=(const TargetWindow&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(input_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
      throw std::runtime_error("cannot write to the target window");
    }
  }

  // Waits for a report that satisfies the test, calling `between` (a main-loop turn, say)
  // while it waits. Answers the report, or none at the deadline.
  std::optional<Report> wait_for(const std::function<bool(const std::string&)>& test, std::chrono::milliseconds limit,
                                 const std::function<void()>& between = {}, std::size_t from = 0) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
      // Each pass rescans from `from`, so a report that arrived before the call also matches; the
      // report is returned as a copy.
      for (std::size_t i = from; i < reports_.size(); ++i) {
        if (test(reports_[i].line)) return reports_[i];
      }
      if (Clock::now() >= deadline) return std::nullopt;
      // The lock is dropped while `between` runs so the reader can keep appending; without it, the
      // 20 ms timed wait also covers a notification that came before this wait began.
      if (between) {
        lock.unlock();
        between();
        lock.lock();
      } else {
        changed_.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
  }

  // Waits until the field holds exactly the text; answers when that was reported.
  std::optional<Clock::time_point> wait_for_text(const std::string& text, std::chrono::milliseconds limit,
                                                 const std::function<void()>& between = {}, std::size_t from = 0) {
    // For example, "hi" is awaited as the report "text 6869".
    const std::string wanted = "text " + hex(text);
    auto report = wait_for([&](const std::string& line) { return line == wanted; }, limit, between, from);
    if (!report) return std::nullopt;
    return report->at;
  }

  // The field's text as last reported ("" before any change).
  std::string text() {
    std::lock_guard lock(mutex_);
    for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
      // The newest text report wins; rfind at position 0 is a prefix test.
      if (it->line.rfind("text ", 0) == 0) return unhex(it->line.substr(5));
    }
    return "";
  }

  int count(const std::string& line) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : reports_) n += r.line == line ? 1 : 0;
    return n;
  }

  std::size_t report_count() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }

  // The CLIPBOARD text as this process reads it; none when there is no text or no answer.
  std::optional<std::string> clipboard(const std::function<void()>& between = {}) {
    const std::size_t from = report_count();
    send("clipboard");
    auto report = wait_for([](const std::string& line) { return line.rfind("clipboard ", 0) == 0; },
                           std::chrono::seconds(5), between, from);
    if (!report || report->line == "clipboard none") return std::nullopt;
    // Ten characters: the "clipboard " prefix, leaving only the hex digits.
    return unhex(report->line.substr(10));
  }

  static std::string hex(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      // For example, byte 0xA3 gives 'a' from its high four bits and '3' from its low four.
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
    return out;
  }

  static std::string unhex(const std::string& text) {
    std::string out;
    // A trailing odd digit is ignored; a pair that is not hex makes stoi throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
  }

 private:
  void read_reports(int fd) {
    std::string pending;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      // Every line completed by this chunk shares one arrival time.
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      // A partial line stays in pending until a later chunk brings its newline.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        {
          std::lock_guard lock(mutex_);
          reports_.push_back({pending.substr(0, end), now});
        }
        pending.erase(0, end + 1);
      }
      // Waiters are woken once per chunk, after the lock is released.
      changed_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

}  // namespace tervo::testing
