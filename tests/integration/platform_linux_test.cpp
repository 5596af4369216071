// The small Linux adapters: the launcher against a registered URL handler and without one, the
// device name, the random source.
#include <gtest/gtest.h>

#include "files.h"
#include "support/browsers.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/device_name_linux.h"
#include "platform/linux/launcher_gio.h"
#include "platform/linux/random_getentropy.h"
#include "platform/linux/typing_permission_x11.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tervo {
namespace {

using testing::read_file;
using testing::write_file;

// Returns the directory named by an environment variable that the private desktop session sets,
// and throws with the variable's name when it is unset, so a run outside that session stops with a
// clear message instead of writing to an empty path.
fs::path session_dir(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value) throw std::runtime_error(std::string(variable) + " is not set: run inside scripts/desktop-session");
  return value;
}

TEST(GioLauncher, OpensAddressesWithTheDesktopsHandler) {
  // A handler for https that writes the address it was given into a file.
  const auto data = session_dir("XDG_DATA_HOME");
  const auto config = session_dir("XDG_CONFIG_HOME");
  const auto record = data / "opened.txt";
  // The handler prints its first argument with '%s' and no newline, so the record holds the
  // address byte for byte, query string included, and the final comparison can be exact.
  write_file(data / "record-url", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n");
  // Without the execute bit the desktop could not start the handler.
  fs::permissions(data / "record-url", fs::perms::owner_all);
  write_file(data / "applications" / "record-url.desktop",
             "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" + (data / "record-url").string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(config / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n");

  GioLauncher launcher;
  const std::string address = "https://example.test/dictation/sign-in?challenge=abc&state=xyz&signup=1";
  EXPECT_TRUE(launcher.open_url(address));
  // The handler runs on its own after open_url returns; this polls up to 100 times 50 ms, about 5
  // seconds, until the record is written.
  for (int i = 0; i < 100 && read_file(record).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(record), address);
}

TEST(GioLauncher, SaysWhenNoBrowserCouldBeStarted) {
  const auto data = session_dir("XDG_DATA_HOME");
  const auto config = session_dir("XDG_CONFIG_HOME");
  // The desktop's default is a browser whose program is gone (uninstalled since), and nothing
  // else declares https addresses; then there is no browser at all.
  testing::write_https_handler(data, "gone-browser.desktop", (data / "no-such-browser").string());
  GioLauncher launcher;
  const std::string address = "https://example.test/dictation/sign-in?challenge=abc&state=xyz";
  // The same launcher is tried against each list in turn, and each must make open_url report
  // failure.
  for (const std::string& list : {testing::mimeapps_list("gone-browser.desktop"), testing::mimeapps_list()}) {
    write_file(config / "mimeapps.list", list);
    EXPECT_FALSE(launcher.open_url(address)) << list;
  }
  // Removed so that later tests in the session do not inherit this default.
  fs::remove(config / "mimeapps.list");
}

TEST(LinuxDeviceName, PrefersThePrettyHostNameAndFallsBackToTheHostName) {
  // The process id keeps parallel runs from sharing the directory.
  const auto dir = fs::temp_directory_path() / ("tervo-machine-info-" + std::to_string(::getpid()));
  // The value is quoted and escapes both quote kinds, and the expected name has the quotes removed
  // and the escapes resolved.
  write_file(dir / "machine-info", "ICON_NAME=computer-laptop\nPRETTY_HOSTNAME=\"Ana\\'s \\\"Work\\\" Laptop\"\n");
  EXPECT_EQ(LinuxDeviceName(dir / "machine-info").computer_name(), "Ana's \"Work\" Laptop");

  char host[256] = {};
  ::gethostname(host, sizeof host);
  // A missing file makes it fall back to the kernel's host name.
  EXPECT_EQ(LinuxDeviceName(dir / "missing").computer_name(), host);
  fs::remove_all(dir);
}

TEST(XTestTypingPermission, AnswersFromTheDisplayAndKeepsOnlyAnAnswerItGot) {
  const std::string display = session_dir("DISPLAY").string();
  XTestTypingPermission typing;
  ::setenv("DISPLAY", ":99999", 1);  // no such display
  // This failed answer is not kept: the next query, on the real display, must still succeed.
  EXPECT_FALSE(typing.is_trusted());
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(typing.is_trusted()) << "the private session's X server offers XTest";
  ::setenv("DISPLAY", ":99999", 1);
  // After one successful answer, even a display that does not exist gets true, so the answer is
  // kept.
  EXPECT_TRUE(typing.is_trusted_with_prompt()) << "kept: the display's extensions do not change";
  ::setenv("DISPLAY", display.c_str(), 1);
}

TEST(GetentropyRandom, FillsUpTo256BytesAndRefusesMore) {
  GetentropyRandom random;
  std::vector<std::uint8_t> a(256), b(256), c(257);
  EXPECT_TRUE(random.fill(a));
  EXPECT_TRUE(random.fill(b));
  EXPECT_NE(a, b);
  // 256 bytes is the largest fill accepted; one byte more is refused.
  EXPECT_FALSE(random.fill(c));
}

}  // namespace
}  // namespace tervo
