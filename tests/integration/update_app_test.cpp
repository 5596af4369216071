// Updates of the real executable: a copy of the test build is installed in the test's home,
// the stand-in service serves the manifest and archives over TLS, and the key pairs come from
// the minisign CLI. The tray's update item is chosen as a click would choose it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// The stand-in's headers come before Xlib's, whose macros (ClientMessage) clash with them.
#include "dev_updates.h"
#include "stand_in.h"
#include "update_fixtures.h"

#include "app_under_test.h"
#include "processes.h"

namespace tervo::testing {
namespace {

const std::string kNext = TERVO_NEXT_VERSION;
const std::string kInstallText = "Install Update " + kNext + " and Restart";

// The descriptors the process holds open.
std::size_t open_files(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The process's dead children that nobody has reaped (state 'Z').
std::size_t zombies_of(pid_t parent) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    count += stat[close + 2] == 'Z' && std::atol(stat.c_str() + close + 4) == parent;
  }
  return count;
}

// The application installed as a copy in its home, checking the stand-in's update host with
// the test's key.
class UpdateSession {
 public:
  UpdateSession() {
    host = dev::DevUpdateHost::attach(*stand_in.service);
    installed = app.home() / "opt" / "tervo" / "tervo-dictation-test";
    fs::create_directories(installed.parent_path());
    fs::copy_file(fs::path(TERVO_BINARY_DIR) / "tervo-dictation-test", installed);
    fs::permissions(installed, fs::perms(0755));
    original = read_file(installed);
    app.program = installed;
    app.environment["TERVO_TEST_UPDATE_ENDPOINT"] = host->manifest_address();
    app.environment["TERVO_TEST_UPDATE_PUBKEY"] = key.public_key_base64();
  }

  // Offers the archive under the signature (the Base64 of a signature file).
  void offer(const std::string& archive, const std::string& signature) {
    const std::string url = host->publish("/dictation/tervo-dictation-" + kNext + ".tar.gz", archive);
    host->set_manifest(dev::DevUpdateHost::manifest(kNext, url, signature));
  }

  // None until the tray exists, and while a new image of the process is starting.
  std::optional<Json> update_item() {
    Json tray;
    try {
      tray = app.state()["tray"];
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!tray.is_object()) return std::nullopt;
    for (const auto& entry : tray["entries"]) {
      if (entry["id"] == "update") return entry;
    }
    return std::nullopt;
  }
  bool item_reads(const std::string& text, bool enabled = true) {
    return eventually([&] {
      const auto item = update_item();
      return item && (*item)["text"] == text && (*item)["enabled"] == enabled;
    });
  }
  void choose_update_item() { ASSERT_EQ(app.control(Json{{"op", "tray"}, {"item", "update"}})["chosen"], true); }

  // Asks for a check and waits until the update is offered.
  void check_until_offered() {
    ASSERT_TRUE(eventually([&] { return update_item().has_value(); }));
    choose_update_item();
    ASSERT_TRUE(item_reads(kInstallText)) << update_item().value_or(Json());
  }

  std::string log() { return read_file(app.log_file()); }
  std::size_t launches() {
    const std::string text = log();
    std::size_t count = 0;
    for (auto at = text.find(" launch "); at != std::string::npos; at = text.find(" launch ", at + 1)) ++count;
    return count;
  }

  // A file of the test's to sign and pack.
  fs::path scratch(const std::string& name) { return app.home() / "scratch" / name; }

  StandIn stand_in;
  std::shared_ptr<dev::DevUpdateHost> host;
  AppUnderTest app;
  MinisignKey key{app.home() / "keys", "update"};
  fs::path installed;
  std::string original;
};

TEST(Updates, AGoodUpdateReplacesTheInstalledCopyAndRelaunchesAsTheNewVersion) {
  UpdateSession session;
  // The next version's program as a release would ship it: stripped, packed, signed.
  const fs::path staged = session.scratch("stage") / "tervo-dictation";
  fs::create_directories(staged.parent_path());
  ASSERT_EQ(run_shell("strip --strip-debug -o '" + staged.string() + "' '" TERVO_NEXT_BINARY "'").status, 0);
  const fs::path archive_file = session.scratch("update.tar.gz");
  ASSERT_EQ(run_shell("tar -C '" + staged.parent_path().string() + "' -czf '" + archive_file.string() +
                      "' tervo-dictation")
                .status,
            0);
  session.offer(read_file(archive_file),
                session.key.sign(archive_file, "timestamp:1738400000 file:update.tar.gz version:" + kNext));

  session.app.start();
  const auto pid = session.app.state()["pid"];
  EXPECT_NE(session.log().find(" launch 0.2.2; typing allowed "), std::string::npos);
  session.check_until_offered();
  session.choose_update_item();

  // The same process starts again from the same path, now as the new version.
  ASSERT_TRUE(eventually([&] { return session.launches() == 2; }, 60s)) << session.log();
  const std::string log = session.log();
  const auto relaunch = log.find(" launch " + kNext + "; typing allowed ");
  ASSERT_NE(relaunch, std::string::npos) << log;
  const auto installing = log.find(" update: installing " + kNext + "\n");
  const auto relaunching = log.find(" update: installed; relaunching\n");
  ASSERT_NE(installing, std::string::npos) << log;
  ASSERT_NE(relaunching, std::string::npos) << log;
  EXPECT_LT(installing, relaunching);
  // The old process wrote nothing after its last line.
  EXPECT_EQ(log.find('\n', relaunching + 1), log.rfind('\n', relaunch));
  EXPECT_EQ(read_file(session.installed), read_file(staged));
  EXPECT_EQ(static_cast<unsigned>(fs::status(session.installed).permissions()), 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(session.installed.parent_path()), fs::directory_iterator()), 1);
  ASSERT_TRUE(eventually([&] {
    try {
      return session.app.state()["pid"] == pid;
    } catch (const std::exception&) {
      return false;
    }
  }));
  // The new version finds nothing newer and offers nothing.
  EXPECT_TRUE(session.item_reads("Check for Updates\xE2\x80\xA6"));
}

TEST(Updates, ARelaunchHoldsNoMoreOpenFilesThanAFreshLaunchAndLeavesNoDeadChildren) {
  UpdateSession session;
  // Each image is counted once it has settled: its windows' pages are ready and its first
  // update check (10 s after launch, to a closed port) has ended.
  const auto settled = [&](std::size_t image) {
    const auto checks = [&] {
      const std::string log = session.log();
      std::size_t count = 0;
      for (auto at = log.find(" update: check failed: "); at != std::string::npos;
           at = log.find(" update: check failed: ", at + 1)) {
        ++count;
      }
      return count;
    };
    return eventually([&] { return session.launches() == image; }, 60s) && session.app.page_ready("setup") &&
           eventually([&] { return checks() == image; }, 60s);
  };
  session.app.start();
  ASSERT_TRUE(settled(1)) << session.log();
  const pid_t pid = session.app.pid();
  const std::size_t fresh = open_files(pid);
  ASSERT_GT(fresh, 3u);
  ASSERT_EQ(zombies_of(pid), 0u);

  for (std::size_t image = 2; image <= 3; ++image) {
    SCOPED_TRACE(image);
    session.app.control(Json{{"op", "restart"}});
    ASSERT_TRUE(settled(image)) << session.log();
    EXPECT_EQ(session.app.state()["pid"], pid);
    // A descriptor or a child of an earlier image would stay for good.
    EXPECT_TRUE(eventually([&] { return open_files(pid) <= fresh; })) << open_files(pid) << " > " << fresh;
    EXPECT_TRUE(eventually([&] { return zombies_of(pid) == 0; })) << zombies_of(pid) << " dead children";
  }
}

TEST(Updates, EveryBadArchiveOrSignatureLeavesTheInstalledCopyAsItWas) {
  UpdateSession session;
  MinisignKey other(session.app.home() / "keys", "other");
  const std::string archive = make_archive({{"tervo-dictation", "a program that must never be installed"}});
  const fs::path file = session.scratch("update.tar.gz");
  write_file(file, archive);
  const std::string comment = "timestamp:1738400000 version:" + kNext;
  const std::string good = session.key.sign(file, comment);
  std::string edited = session.key.signature_file(file, "timestamp:1738400000 version:0.2.1");
  edited.replace(edited.find("version:0.2.1"), 13, "version:" + kNext);
  std::string flipped = archive;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  const std::string other_id = [&] {
    const std::string pub = read_file(session.app.home() / "keys" / "other.pub");
    // minisign writes the id in hex without leading zeros: up to 16 digits, to the line's end.
    const auto at = pub.find("public key ") + 11;
    return pub.substr(at, pub.find('\n', at) - at);
  }();

  struct Case {
    const char* name;
    std::string archive;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"a flipped byte in the archive", flipped, good, "the archive's signature does not verify"},
      {"another key", archive, other.sign(file, comment), "the archive is signed with the key " + other_id},
      {"an edited trusted comment", archive, base64(edited), "the signature's trusted comment does not verify"},
      {"a legacy signature", archive, session.key.sign(file, comment, true),
       "the archive has a legacy signature; only prehashed (ED) ones are accepted"},
      {"a signature of an older version", archive, session.key.sign(file, "timestamp:1 version:0.2.1"),
       "the archive is not signed as version " + kNext},
      {"a truncated archive", archive.substr(0, archive.size() / 2), good, "the archive's signature does not verify"},
      {"an empty signature", archive, "", "the update has no signature"},
  };
  session.app.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.offer(c.archive, c.signature);
    // Each case starts in a fresh image of the same process, with nothing pending.
    if (&c != &cases[0]) {
      const auto before = session.launches();
      session.app.control(Json{{"op", "restart"}});
      ASSERT_TRUE(eventually([&] { return session.launches() == before + 1; }));
    }
    session.check_until_offered();
    session.choose_update_item();
    const std::string failed = " update: install failed: " + c.error;
    ASSERT_TRUE(eventually([&] { return session.log().find(failed) != std::string::npos; })) << session.log();
    // The same update is offered again, and nothing was replaced or left behind.
    EXPECT_TRUE(session.item_reads(kInstallText));
    EXPECT_TRUE(read_file(session.installed) == session.original);
    EXPECT_EQ(std::distance(fs::directory_iterator(session.installed.parent_path()), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(session.log().find("update: installed; relaunching"), std::string::npos);
}

}  // namespace
}  // namespace tervo::testing
