// Updates of the real executable: a copy of the test build is installed in the test's home,
// the stand-in service serves the manifest and archives over TLS, and the key pairs come from
// the minisign CLI. The tray's update item is chosen as a click would choose it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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
// What a release of the next version is published as, and what its signature names.
const std::string kArchiveName = "tervo-dictation-" + kNext + "-linux-x86_64.tar.gz";
const std::string kSignedAs = "timestamp:1738400000 file:" + kArchiveName + " version:" + kNext;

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

// The processes that run a new executable being checked in the directory.
std::size_t checks_running(const fs::path& directory) {
  const std::string staged = (directory / ".tervo-dictation-test.update-").string();
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    count += read_file(it->path() / "cmdline").starts_with(staged);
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
    const std::string url = host->publish(kArchivePath, archive);
    host->set_manifest(dev::DevUpdateHost::manifest(kNext, url, signature));
  }
  // Offers a release of the stand-in program, signed as the next version.
  void offer_stand_in() {
    const fs::path file = scratch("stand-in.tar.gz");
    write_file(file, make_archive({{"tervo-dictation", read_file(TERVO_VERSION_STUB)}}));
    offer(read_file(file), key.sign(file, kSignedAs));
  }
  [[nodiscard]] bool archive_downloaded() const {
    const auto paths = host->requested();
    return std::find(paths.begin(), paths.end(), kArchivePath) != paths.end();
  }

  // What the executable's directory holds besides the executable itself.
  std::vector<std::string> beside_installed() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
      if (entry.path() != installed) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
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

  const std::string kArchivePath = "/dictation/" + kArchiveName;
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
  session.offer(read_file(archive_file), session.key.sign(archive_file, kSignedAs));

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
  // The next launch is the new version's (a page's report still on its way may come between:
  // the old image answers what reaches it until its loop has ended).
  EXPECT_EQ(log.find(" launch ", relaunching), relaunch);
  EXPECT_EQ(log.find("restart: cannot start"), std::string::npos);
  EXPECT_EQ(read_file(session.installed), read_file(staged));
  EXPECT_EQ(static_cast<unsigned>(fs::status(session.installed).permissions()), 0755u);
  // The replaced executable was kept until the new one had started; then the new one
  // removed it.
  const std::string kept = (session.installed.parent_path() / ".tervo-dictation-test.previous").string();
  EXPECT_TRUE(eventually([&] { return session.beside_installed().empty(); })) << session.beside_installed().size();
  EXPECT_NE(session.log().find(" update: removed " + kept + "\n", relaunch), std::string::npos) << session.log();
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
  // Each image is counted once it has settled: its first update check (10 s after launch, to
  // the host's missing manifest) has ended and its windows' pages are ready.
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
    return eventually([&] { return session.launches() == image; }, 60s) &&
           eventually([&] { return checks() == image; }, 60s) && session.app.page_ready("setup");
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

// What a refused update is refused for: its signature, the program it holds, its download.
enum class Refusal { Signature, Program, Download };

// Offers each bad update of that kind in turn and checks that it is refused with its reason,
// offered again, and leaves the installed copy and its folder as they were. The kinds run as
// tests of their own: each case starts a fresh image of the application, which takes a while on
// a busy machine.
void expect_each_refused(Refusal kind) {
  UpdateSession session;
  // The stand-in program answers --version with the running version, and a stalled download
  // is given up after 300 ms rather than 30 s.
  session.app.environment["TERVO_STUB_VERSION"] = "0.2.2";
  session.app.environment["TERVO_TEST_UPDATE_STALL_MS"] = "300";
  MinisignKey other(session.app.home() / "keys", "other");
  const std::string archive = make_archive({{"tervo-dictation", "a program that must never be installed"}});
  const fs::path file = session.scratch("update.tar.gz");
  write_file(file, archive);
  const std::string good = session.key.sign(file, kSignedAs);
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
  // Archives that are signed correctly, each in a file of its own.
  const auto signed_archive = [&](const std::string& name, const std::string& program, const std::string& comment) {
    const fs::path path = session.scratch(name + ".tar.gz");
    write_file(path, make_archive({{"tervo-dictation", program}}));
    return std::pair{read_file(path), session.key.sign(path, comment)};
  };
  const auto zeros = signed_archive("zeros", std::string(256 * 1024, '\0'), kSignedAs);
  std::string arm_program(4096, '\0');
  arm_program.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  arm_program[16] = 3;       // a shared object, as position-independent programs are
  arm_program[18] = '\xb7';  // AArch64
  const auto arm = signed_archive(
      "arm", arm_program, "timestamp:1738400000 file:tervo-dictation-" + kNext + "-linux-aarch64.tar.gz version:" + kNext);
  const auto arm_as_ours = signed_archive("arm-as-ours", arm_program, kSignedAs);
  const auto stand_in = signed_archive("stand-in", read_file(TERVO_VERSION_STUB), kSignedAs);

  struct Case {
    const char* name;
    std::string archive;
    std::string signature;
    std::string error;
    bool downloaded;  // whether the archive was fetched at all
    Refusal kind = Refusal::Signature;
    bool stalls = false;
  };
  using enum Refusal;
  const Case cases[] = {
      {"a flipped byte in the archive", flipped, good, "the archive's signature does not verify", true},
      {"another key", archive, other.sign(file, kSignedAs), "the archive is signed with the key " + other_id, false},
      {"an edited trusted comment", archive, base64(edited), "the signature's trusted comment does not verify", true},
      {"a legacy signature", archive, session.key.sign(file, kSignedAs, true),
       "the archive has a legacy signature; only prehashed (ED) ones are accepted", false},
      {"a signature of an older version", archive, session.key.sign(file, "timestamp:1 version:0.2.1"),
       "the archive is not signed as version " + kNext, true},
      {"a truncated archive", archive.substr(0, archive.size() / 2), good, "the archive's signature does not verify",
       true},
      {"an empty signature", archive, "", "the update has no signature", false},
      {"another platform's signed archive", arm.first, arm.second,
       "the archive is signed as tervo-dictation-" + kNext + "-linux-aarch64.tar.gz, not as " + kArchiveName, true},
      {"a signed file of zeros", zeros.first, zeros.second,
       "the new executable is not a program for this machine (not an ELF file)", true, Program},
      {"another platform's program signed as this one's", arm_as_ours.first, arm_as_ours.second,
       "the new executable is not a program for this machine (built for ELF machine 183, this one is 62)", true,
       Program},
      {"a program of another version", stand_in.first, stand_in.second,
       "the new executable reports version 0.2.2, not " + kNext, true, Program},
      {"a download that stalls", stand_in.first, stand_in.second,
       "cannot download the update: the transfer stalled below 1 KiB/s for 300 ms", true, Download, true},
  };
  session.app.start();
  bool first = true;
  for (const auto& c : cases) {
    if (c.kind != kind) continue;
    SCOPED_TRACE(c.name);
    session.offer(c.archive, c.signature);
    session.host->set_reply(session.kArchivePath,
                            c.stalls ? std::optional(dev::HttpReply{200, "application/gzip", c.archive, {}, 1000})
                                     : std::nullopt);
    // Each case starts in a fresh image of the same process, with nothing pending.
    if (!std::exchange(first, false)) {
      const auto before = session.launches();
      session.app.control(Json{{"op", "restart"}});
      ASSERT_TRUE(eventually([&] { return session.launches() == before + 1; }));
    }
    session.check_until_offered();
    const auto requests_before = session.host->requested().size();
    session.choose_update_item();
    const std::string failed = " update: install failed: " + c.error;
    ASSERT_TRUE(eventually([&] { return session.log().find(failed) != std::string::npos; })) << session.log();
    // The same update is offered again, and nothing was replaced or left behind.
    EXPECT_TRUE(session.item_reads(kInstallText));
    EXPECT_TRUE(read_file(session.installed) == session.original);
    EXPECT_EQ(session.beside_installed(), std::vector<std::string>{});
    const auto requests = session.host->requested();
    EXPECT_EQ(std::find(requests.begin() + static_cast<std::ptrdiff_t>(requests_before), requests.end(),
                        session.kArchivePath) != requests.end(),
              c.downloaded);
  }
  EXPECT_FALSE(first) << "no case of this kind";
  EXPECT_EQ(session.log().find("update: installed; relaunching"), std::string::npos);
}

TEST(Updates, EveryBadSignatureLeavesTheInstalledCopyAsItWas) { expect_each_refused(Refusal::Signature); }

TEST(Updates, ASignedProgramThatCannotRunHereLeavesTheInstalledCopyAsItWas) {
  expect_each_refused(Refusal::Program);
}

TEST(Updates, AStalledDownloadLeavesTheInstalledCopyAsItWas) { expect_each_refused(Refusal::Download); }

TEST(Updates, QuittingDuringAnInstallationLeavesNoTemporaryFile) {
  UpdateSession session;
  // The new executable never answers --version: the installation stays in its middle, its
  // temporary file written, until the user quits.
  session.app.environment["TERVO_STUB_HANG"] = "1";
  session.app.environment["TERVO_TEST_UPDATE_VERSION_MS"] = "600000";
  session.offer_stand_in();
  session.app.start();
  session.check_until_offered();
  session.choose_update_item();
  ASSERT_TRUE(session.item_reads("Installing Update\xE2\x80\xA6", false));
  const auto temporary = [&] {
    for (const auto& name : session.beside_installed()) {
      if (name.starts_with(".tervo-dictation-test.update-")) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(temporary)) << session.beside_installed().size();
  const fs::path directory = session.installed.parent_path();
  ASSERT_TRUE(eventually([&] { return checks_running(directory) == 1; }));

  session.app.control(Json{{"op", "tray"}, {"item", "quit"}});
  EXPECT_EQ(session.app.wait_exit(), 0);
  // It was the quit that ended the installation, not the check's time limit.
  EXPECT_EQ(session.log().find("did not answer --version"), std::string::npos) << session.log();
  EXPECT_EQ(session.beside_installed(), std::vector<std::string>{});
  EXPECT_TRUE(read_file(session.installed) == session.original);
  // The check's process went with it.
  EXPECT_TRUE(eventually([&] { return checks_running(directory) == 0; }));
}

TEST(Updates, LeftoversOfAnEarlierInstallationAreRemovedAtLaunch) {
  UpdateSession session;
  const fs::path bin = session.installed.parent_path();
  // Left by a process that ended in an installation's middle two hours ago, and by an
  // installation that may be running right now in another copy.
  const fs::path stale = bin / ".tervo-dictation-test.update-Ab12Cd";
  const fs::path recent = bin / ".tervo-dictation-test.update-Xy34Zw";
  const fs::path kept = bin / ".tervo-dictation-test.previous";
  for (const auto& path : {stale, recent, kept}) write_file(path, std::string(1024 * 1024, 'x'));
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));

  session.app.start();
  EXPECT_TRUE(eventually([&] { return session.beside_installed().size() == 1; })) << session.log();
  EXPECT_EQ(session.beside_installed(), std::vector<std::string>{recent.filename().string()});
  // Each file is gone a moment before its removal is logged.
  const auto logged = [&](const fs::path& path) {
    return session.log().find(" update: removed " + path.string() + "\n") != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return logged(stale) && logged(kept); })) << session.log();
  const std::string log = session.log();
  // After the launch line.
  EXPECT_LT(log.find(" launch "), log.find(" update: removed "));
}

TEST(Updates, ANewExecutableThatCannotStartGivesWayToTheOneItReplaced) {
  UpdateSession session;
  session.app.start();
  ASSERT_TRUE(session.app.page_ready("setup"));
  const pid_t pid = session.app.pid();
  // As an installation leaves it: the replaced executable kept beside the installed one,
  // which this time no machine can run.
  const fs::path kept = session.installed.parent_path() / ".tervo-dictation-test.previous";
  fs::create_hard_link(session.installed, kept);
  const fs::path zeros = session.scratch("zeros");
  write_file(zeros, std::string(64 * 1024, '\0'));
  fs::permissions(zeros, fs::perms(0755));
  fs::rename(zeros, session.installed);

  session.app.control(Json{{"op", "restart"}, {"previous", kept.string()}});
  ASSERT_TRUE(eventually([&] { return session.launches() == 2; }, 60s)) << session.log();
  ASSERT_TRUE(session.app.page_ready("setup"));
  EXPECT_EQ(session.app.state()["pid"], pid);
  const std::string log = session.log();
  EXPECT_NE(log.find(" restart: cannot start " + session.installed.string() +
                     ": Exec format error; starting the executable it replaced again\n"),
            std::string::npos)
      << log;
  // The replaced executable is back in its place, and nothing else is left.
  EXPECT_TRUE(read_file(session.installed) == session.original);
  EXPECT_EQ(session.beside_installed(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tervo::testing
