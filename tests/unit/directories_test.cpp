/*
 * Checks how the configuration and log directories are derived from HOME and the XDG variables,
 * each case setting the environment first.
 */
#include "config/directories.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tervo {
namespace {

// A null value unsets the variable, so cases can test an absent variable apart from an empty one.
void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

TEST(Directories, FollowTheXdgVariablesAndFallBackToTheHomeDirectory) {
  struct Case {
    const char* xdg;  // the XDG variable of the directory; nullptr: unset
    const char* home;
    std::optional<std::string> config;
    std::optional<std::string> state;
  };
  // An absolute XDG value is used as the base even without HOME. Otherwise the base is HOME plus
  // .config or .local/state. With HOME unset or empty there is no directory.
  const Case cases[] = {
      {"/x/base", "/home/ana", "/x/base/io.tervo.dictation", "/x/base/io.tervo.dictation"},
      {nullptr, "/home/ana", "/home/ana/.config/io.tervo.dictation", "/home/ana/.local/state/io.tervo.dictation"},
      // Empty or relative values do not count, as the base directory rules say.
      {"", "/home/ana", "/home/ana/.config/io.tervo.dictation", "/home/ana/.local/state/io.tervo.dictation"},
      {"relative/dir", "/home/ana", "/home/ana/.config/io.tervo.dictation",
       "/home/ana/.local/state/io.tervo.dictation"},
      {"/x/base", nullptr, "/x/base/io.tervo.dictation", "/x/base/io.tervo.dictation"},
      {nullptr, nullptr, std::nullopt, std::nullopt},
      {nullptr, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set_env("HOME", c.home);
    set_env("XDG_CONFIG_HOME", c.xdg);
    // Both variables get the same value, so a single case checks both functions.
    set_env("XDG_STATE_HOME", c.xdg);
    const std::string label = std::string("xdg ") + (c.xdg ? c.xdg : "unset") + ", home " + (c.home ? c.home : "unset");
    auto config = config_directory("io.tervo.dictation");
    auto state = log_directory("io.tervo.dictation");
    // Results are compared as optional strings, so a missing directory must be nullopt and not an
    // empty path.
    EXPECT_EQ(config ? std::optional(config->string()) : std::nullopt, c.config) << label;
    EXPECT_EQ(state ? std::optional(state->string()) : std::nullopt, c.state) << label;
  }
}

// Setting only the configuration variable shows that the log directory does not borrow it.
TEST(Directories, ConfigurationAndLogFollowTheirOwnVariables) {
  set_env("HOME", "/home/ana");
  set_env("XDG_CONFIG_HOME", "/c");
  set_env("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(config_directory("id")->string(), "/c/id");
  EXPECT_EQ(log_directory("id")->string(), "/home/ana/.local/state/id");
}

}  // namespace
}  // namespace tervo
