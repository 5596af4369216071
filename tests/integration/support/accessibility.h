#pragma once

// One window of an application as assistive technology sees it: its controls by role and
// accessible name over the AT-SPI bus of the private desktop session. The looking is done by
// tests/integration/atspi/atspi_driver.py, a child process that answers one JSON line per
// request; see there for the roles and state names. Failures throw, with the driver's text.
//
//   AccessibleWindow setup(app.pid(), "Tervo Dictation");
//   setup.click("push button", "Continue");
//   EXPECT_EQ(setup.focused()->name, "Turn on Tervo Dictation");

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tervo::testing {

struct AccessibleControl {
  std::string role;
  std::string name;
  std::string description;
  std::vector<std::string> states;

  [[nodiscard]] bool has(const std::string& state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

class AccessibleWindow {
 public:
  using Json = nlohmann::json;
  using Seconds = std::chrono::duration<double>;

  // The window of the process with that accessible name (its title); only a showing window
  // counts, so hidden windows of the same title are never confused with it.
  AccessibleWindow(pid_t pid, std::string title) : pid_(pid), title_(std::move(title)) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // Debian's interpreter, whatever else is on the path: the bindings come from its packages.
    std::vector<std::string> args{"/usr/bin/python3", TERVO_ATSPI_DRIVER};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&driver_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    if (spawned != 0) {
      driver_ = -1;
      throw std::runtime_error("cannot start the AT-SPI driver");
    }
  }

  ~AccessibleWindow() {
    ::close(input_);
    ::close(output_);
    if (driver_ > 0) {
      ::kill(driver_, SIGTERM);
      ::waitpid(driver_, nullptr, 0);
    }
  }

  AccessibleWindow(const AccessibleWindow&) = delete;
  AccessibleWindow& operator=(const AccessibleWindow&) = delete;

  // Waits until the control is there (visible: in the tree and not hidden).
  AccessibleControl wait_for(const std::string& role, const std::string& name, Seconds limit = kLimit,
                             int index = 0) {
    return control(request("wait", role, name, limit, index));
  }

  // Waits until no such control is there.
  void wait_gone(const std::string& role, const std::string& name, Seconds limit = kLimit) {
    request("gone", role, name, limit);
  }

  // Whether such a control is there now.
  bool shows(const std::string& role, const std::string& name) {
    try {
      request("wait", role, name, Seconds(0));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // Performs the control's click action, as a screen reader's activation does; waits for it
  // to be there first.
  AccessibleControl click(const std::string& role, const std::string& name, int index = 0) {
    wait_for(role, name, kLimit, index);
    return control(request("click", role, name, Seconds(0), index));
  }

  AccessibleControl focus(const std::string& role, const std::string& name) {
    wait_for(role, name);
    return control(request("focus", role, name, Seconds(0)));
  }

  // The control's text, with that of the objects inside it (a status bar's paragraph).
  std::string text(const std::string& role, const std::string& name) {
    return request("text", role, name, kLimit).get<std::string>();
  }

  // Where the control lies, as the toolkit reports it: in logical points of the screen, which
  // the window's scale factor turns into the X server's pixels.
  struct Extents {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  Extents extents(const std::string& role, const std::string& name, int index = 0) {
    wait_for(role, name, kLimit, index);
    const Json box = request("extents", role, name, Seconds(0), index);
    return {box.at("x"), box.at("y"), box.at("width"), box.at("height")};
  }

  // Every text that the window's visible nodes give assistive technology (names, descriptions,
  // texts), in tree order.
  std::vector<std::string> texts() {
    return exchange(Json{{"op", "texts"}}, Seconds(0)).get<std::vector<std::string>>();
  }

  // From now on, records what the window's live regions announce: the text of what comes into
  // a region. Only regions that have been read since they appeared announce anything.
  void listen() { exchange(Json{{"op", "listen"}}, Seconds(0)); }

  // The announcements since listen(), once one of them is `text` or the time is up.
  std::vector<std::string> heard(const std::string& text, Seconds limit = kLimit) {
    return exchange(Json{{"op", "heard"}, {"text", text}, {"timeout", limit.count()}}, limit)
        .get<std::vector<std::string>>();
  }

  // The control with the keyboard focus, waiting up to the limit for there to be one.
  std::optional<AccessibleControl> focused(Seconds limit = Seconds(0)) {
    Json answer = exchange(Json{{"op", "focused"}, {"timeout", limit.count()}}, limit);
    if (answer.is_null()) return std::nullopt;
    return control(answer);
  }

  // Waits until the control with that role and name has the focus; false with the time up.
  bool wait_focus(const std::string& role, const std::string& name, Seconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      const auto now = focused();
      if (now && now->role == role && now->name == name) return true;
      ::usleep(100'000);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // Every visible node of the window, in tree order.
  std::vector<AccessibleControl> tree() {
    std::vector<AccessibleControl> nodes;
    for (const Json& node : exchange(Json{{"op", "tree"}}, Seconds(0))) nodes.push_back(control(node));
    return nodes;
  }

  // Whether the window shows at all.
  bool showing() { return exchange(Json{{"op", "window"}}, Seconds(0)).at("showing").get<bool>(); }

 private:
  static constexpr Seconds kLimit{10};

  Json request(const char* op, const std::string& role, const std::string& name, Seconds limit, int index = 0) {
    return exchange(Json{{"op", op}, {"role", role}, {"name", name}, {"index", index}, {"timeout", limit.count()}},
                    limit);
  }

  Json exchange(Json request, Seconds limit) {
    request["pid"] = pid_;
    request["window"] = title_;
    const std::string line = request.dump() + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("the AT-SPI driver is gone");
    }
    // The driver's own wait, plus room for a slow bus.
    const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(20);
    std::string reply;
    while (reply.empty() || reply.back() != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd ready{output_, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
        throw std::runtime_error("no answer from the AT-SPI driver to " + request.dump());
      }
      char buffer[65536];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the AT-SPI driver ended");
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    Json answer = Json::parse(reply);
    if (answer.contains("error")) {
      throw std::runtime_error(answer["error"].get<std::string>() + " (asked " + request.dump() + ")");
    }
    return answer["value"];
  }

  static AccessibleControl control(const Json& node) {
    return {node.at("role"), node.at("name"), node.at("description"),
            node.at("states").get<std::vector<std::string>>()};
  }

  pid_t pid_;
  std::string title_;
  pid_t driver_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace tervo::testing
