// The real updater against the stand-in's update host over TLS, with a key pair made by the
// minisign CLI: what a check answers, and what an installation does to the installed file.
#include "update/signed_updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <vector>

#include "dev_service.h"
#include "dev_updates.h"
#include "eventually.h"
#include "files.h"
#include "update/minisign.h"
#include "update_fixtures.h"

namespace tervo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each test gets a fresh directory named by the process id, a running dev service with an update
// host, a CA file named by SSL_CERT_FILE, a minisign key pair, and an installed executable at
// dir_/bin/tervo-dictation that options_ point the updater at.
class SignedUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tervo-signed-updater-" + std::to_string(::getpid()));
    // Clears whatever an earlier run with the same process id left behind before the directory is
    // made again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto started = dev::DevService::start();
    // A fatal assertion in SetUp stops the fixture, and gtest then skips the test body.
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    host_ = dev::DevUpdateHost::attach(*service_);
    // The service's CA certificate goes to a file so that SSL_CERT_FILE can name it as the bundle
    // for the TLS connections to the local host.
    ASSERT_TRUE(dev::write_text_file(dir_ / "ca.pem", service_->pki().ca_cert_pem));
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    // Made here, after dir_ exists; publish signs with this key unless a test passes another
    // signer.
    key_.emplace(dir_ / "keys", "update");

    installed_ = dir_ / "bin" / "tervo-dictation";
    write_file(installed_, "the old program");
    // The old text and mode 0755 are what expect_untouched and the successful installation compare
    // against.
    fs::permissions(installed_, fs::perms(0755));
    options_.endpoint = host_->manifest_address();
    options_.public_key = key_->public_key_base64();
    // A check offers only versions above this one, as the first test's cases trace.
    options_.running = *parse_semantic_version("0.2.2");
    options_.installed = installed_;
    // The new executable is the stand-in program, which answers --version as told.
    new_program_ = read_file(TERVO_VERSION_STUB);
    ::setenv("TERVO_STUB_VERSION", "0.3.0", 1);
    ::unsetenv("TERVO_STUB_HANG");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a new updater from the current options_, so a test that changes stall_time,
  // version_time or archive_limit before calling it gets those values; a failure is recorded
  // without ending the test and nullptr comes back.
  std::shared_ptr<Updater> updater() {
    SignedUpdaterService service(options_);
    auto made = service.updater();
    EXPECT_TRUE(made) << made.error();
    return made.value_or(nullptr);
  }

  // Publishes a signed archive holding `content` as `version` and answers the update a check
  // finds for it. The trusted comment names the version and this platform's archive, unless
  // the test gives another.
  Update publish(const std::string& version, const std::string& content, std::string comment = {},
                 const testing::MinisignKey* signer = nullptr, bool legacy = false) {
    // The archive holds one entry named tervo-dictation; it is also written to dir_/update.tar.gz
    // because sign takes a path, and one test reads it back as the good bytes.
    const std::string archive = testing::make_archive({{"tervo-dictation", content}});
    write_file(dir_ / "update.tar.gz", archive);
    // For example, version "0.3.0" gives tervo-dictation-0.3.0-linux-x86_64.tar.gz, the name the
    // default trusted comment signs.
    const std::string name = "tervo-dictation-" + version + "-linux-x86_64.tar.gz";
    const std::string url = host_->publish("/dictation/" + name, archive);
    if (comment.empty()) comment = "timestamp:1 file:" + name + " version:" + version;
    host_->set_manifest(dev::DevUpdateHost::manifest(
        version, url, (signer != nullptr ? *signer : *key_).sign(dir_ / "update.tar.gz", comment, legacy)));
    // The Update comes from a real check, so url, version and signature are what the updater
    // parsed; if nothing is offered, an empty Update comes back after a failed expectation.
    auto found = updater()->check();
    EXPECT_TRUE(found && found->has_value());
    return found && *found ? **found : Update{};
  }

  fs::path dir_;
  std::unique_ptr<dev::DevService> service_;
  std::shared_ptr<dev::DevUpdateHost> host_;
  // Optional so that it can be built in SetUp once the key directory's parent exists.
  std::optional<testing::MinisignKey> key_;
  // Nothing but the installed executable in its directory.
  void expect_untouched() {
    EXPECT_EQ(read_file(installed_), "the old program");
    // Exactly one entry in bin: no temporary, previous copy or new file is left beside the old
    // program.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 1);
  }

  fs::path installed_;
  SignedUpdaterOptions options_;
  std::string new_program_;
};

// Every case serves the same archive url and a placeholder signature, since a check compares
// versions only: 0.2.3-rc.1 is offered over 0.2.2, while 0.2.2-rc.9 is not, because a prerelease
// ranks below its release.
TEST_F(SignedUpdaterTest, ACheckOffersOnlyANewerVersion) {
  const std::string url = host_->publish("/a.tar.gz", "x");
  struct Case {
    std::string version;
    bool offered;
  };
  for (const Case& c : {Case{"0.3.0", true}, Case{"0.2.3-rc.1", true}, Case{"0.2.2", false}, Case{"0.2.2-rc.9", false},
                        Case{"0.1.9", false}}) {
    host_->set_manifest(dev::DevUpdateHost::manifest(c.version, url, "c2ln"));
    auto found = updater()->check();
    ASSERT_TRUE(found) << c.version << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*found)->version, c.version);
    }
  }
  // Five cases and five requests: each check fetches the manifest and nothing else.
  EXPECT_EQ(host_->requested().size(), 5u);
}

// Each reply overrides the manifest's path; the errors are matched by prefix because parser and
// transport texts follow them.
TEST_F(SignedUpdaterTest, AFailedCheckSaysWhy) {
  const std::string http_address = "http://127.0.0.1:" + std::to_string(service_->port()) + "/x";
  struct Case {
    std::optional<dev::HttpReply> reply;
    std::string error;  // how the text begins
  };
  // The 70,000-byte notes push the body past the 65536-byte cap, and the 302 sends the fetch to a
  // plain http address, which ends as a fetch error.
  const Case cases[] = {
      {std::nullopt, "the update manifest's address answered HTTP 404"},
      {dev::HttpReply{503, "text/plain", "busy", {}}, "the update manifest's address answered HTTP 503"},
      {dev::HttpReply{200, "text/html", "<p>hello</p>", {}}, "the update manifest is not JSON: "},
      {dev::HttpReply{200, "application/json", R"({"version":"1.0.0","notes":")" + std::string(70'000, 'n') + "\"}", {}},
       "cannot fetch the update manifest: the answer is larger than 65536 bytes"},
      {dev::HttpReply{302, "text/plain", "", {{"Location", http_address}}}, "cannot fetch the update manifest: "},
  };
  for (const auto& c : cases) {
    host_->set_reply(dev::kManifestPath, c.reply);
    auto found = updater()->check();
    ASSERT_FALSE(found) << c.error;
    EXPECT_TRUE(found.error().starts_with(c.error)) << found.error();
  }
}

// Each case copies options_ and changes only the endpoint and the key, so every error comes from
// building the updater, before any request is made.
TEST_F(SignedUpdaterTest, WithoutAUsableKeyOrAddressThereIsNoUpdater) {
  struct Case {
    std::string endpoint;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {options_.endpoint, "", "no update public key is built in"},
      {options_.endpoint, "bm90IGEga2V5", "the update public key is not a minisign public key"},
      {"http://127.0.0.1/dictation/latest.json", options_.public_key,
       "the update manifest's address http://127.0.0.1/dictation/latest.json is not an https address"},
  };
  for (const auto& c : cases) {
    SignedUpdaterOptions options = options_;
    options.endpoint = c.endpoint;
    options.public_key = c.key;
    auto made = SignedUpdaterService(options).updater();
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error(), c.error);
  }
}

TEST_F(SignedUpdaterTest, InstallsAVerifiedArchiveAndNothingElse) {
  const Update update = publish("0.3.0", new_program_);
  // The path from /dictation/ on, the key set_reply uses to override the archive's answer.
  const std::string archive_path = update.url.substr(update.url.find("/dictation/"));

  // What the host serves in place of the signed archive.
  const std::string good = read_file(dir_ / "update.tar.gz");
  std::string flipped = good;
  // Flips one bit of the middle byte: the size stays the same, but the signature no longer
  // matches.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  struct Case {
    std::optional<dev::HttpReply> reply;
    std::string error;
  };
  const Case cases[] = {
      {dev::HttpReply{404, "text/plain", "", {}}, "the update's address answered HTTP 404"},
      {dev::HttpReply{200, "application/gzip", flipped, {}}, "the archive's signature does not verify"},
      {dev::HttpReply{200, "application/gzip", good.substr(0, good.size() / 2), {}},
       "the archive's signature does not verify"},
      // A host that stops sending: given up after the (shortened) stall time, not the whole
      // download's ten minutes.
      {dev::HttpReply{200, "application/gzip", good, {}, 100},
       "cannot download the update: the transfer stalled below 1 KiB/s for 300 ms"},
  };
  // Applies to every case because updater() is rebuilt on each iteration; the stall case is
  // expected to fail after 300 ms, not after the whole download time.
  options_.stall_time = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    host_->set_reply(archive_path, c.reply);
    auto installed = updater()->download_and_install(update);
    ASSERT_FALSE(installed) << c.error;
    EXPECT_EQ(installed.error(), c.error);
    expect_untouched();
  }
  // An empty signature is refused by its own message; the override is cleared first so that the
  // real archive is served for the successful installation that follows.
  Update unsigned_update = update;
  unsigned_update.signature.clear();
  host_->set_reply(archive_path, std::nullopt);
  EXPECT_EQ(updater()->download_and_install(unsigned_update).error(), "the update has no signature");

  auto installed = updater()->download_and_install(update);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(installed_), new_program_);
  // The new file keeps the old one's mode, 0755.
  EXPECT_EQ(static_cast<unsigned>(fs::status(installed_).permissions()), 0755u);
  // The replaced one is kept beside it for the restart, and removed once the new one runs.
  const fs::path previous = dir_ / "bin" / ".tervo-dictation.previous";
  EXPECT_EQ(installed->previous, previous.string());
  EXPECT_EQ(read_file(previous), "the old program");
  // remove_leftovers answers the paths it removed, here only the .previous copy, which leaves bin
  // with its one file.
  EXPECT_EQ(SignedUpdaterService(options_).remove_leftovers(), std::vector<std::string>{previous.string()});
  EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 1);
}

// Both refusals rest on the signature's key id or algorithm alone, so the updater can decide
// before it fetches the archive.
TEST_F(SignedUpdaterTest, ASignatureThatCannotBeOursIsRefusedBeforeTheArchiveIsDownloaded) {
  testing::MinisignKey other(dir_ / "keys", "other");
  const auto other_key = parse_minisign_public_key(other.public_key_base64());
  const auto update_key = parse_minisign_public_key(key_->public_key_base64());
  ASSERT_TRUE(other_key && update_key);
  const std::string comment = "timestamp:1 file:tervo-dictation-0.3.0-linux-x86_64.tar.gz version:0.3.0";
  struct Case {
    const char* name;
    const testing::MinisignKey* signer;
    bool legacy;
    std::string error;
  };
  const Case cases[] = {
      {"another key", &other, false,
       "the archive is signed with the key " + key_id_text(other_key->key_id) + ", not with the update key " +
           key_id_text(update_key->key_id)},
      {"a legacy signature", nullptr, true, "the archive has a legacy signature; only prehashed (ED) ones are accepted"},
  };
  for (const auto& c : cases) {
    const Update update = publish("0.3.0", new_program_, comment, c.signer, c.legacy);
    // Counting the host's requests before the installation shows that no archive download follows
    // the refusal.
    const auto before = host_->requested().size();
    auto installed = updater()->download_and_install(update);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    EXPECT_EQ(host_->requested().size(), before) << c.name << ": the archive was downloaded";
    expect_untouched();
  }
}

TEST_F(SignedUpdaterTest, AnArchiveWhoseProgramCannotRunHereIsNotInstalled) {
  // A 64-byte ELF header for another machine: it passes a file-type check but fails the machine
  // check.
  std::string other_machine(64, '\0');
  other_machine.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  other_machine[16] = 3;     // ET_DYN
  other_machine[18] = '\xb7';  // EM_AARCH64
  struct Case {
    const char* name;
    std::string content;
    std::string comment;  // empty: the right one
    const char* reports;  // what the program answers to --version
    std::string error;
  };
  const Case cases[] = {
      {"a signed file of zeros", std::string(64 * 1024, '\0'), "", "0.3.0",
       "the new executable is not a program for this machine (not an ELF file)"},
      {"another platform's signed archive", other_machine,
       "timestamp:1 file:tervo-dictation-0.3.0-linux-aarch64.tar.gz version:0.3.0", "0.3.0",
       "the archive is signed as tervo-dictation-0.3.0-linux-aarch64.tar.gz, not as "
       "tervo-dictation-0.3.0-linux-x86_64.tar.gz"},
      {"another platform's build signed as this one's", other_machine, "", "0.3.0",
       "the new executable is not a program for this machine (built for ELF machine 183, this one is 62)"},
      {"the running version's program", new_program_, "", "0.2.2",
       "the new executable reports version 0.2.2, not 0.3.0"},
  };
  // Each case sets what the new executable answers to --version before publishing and installing.
  for (const auto& c : cases) {
    ::setenv("TERVO_STUB_VERSION", c.reports, 1);
    const Update update = publish("0.3.0", c.content, c.comment);
    auto installed = updater()->download_and_install(update);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    expect_untouched();
  }
}

// The executable hangs when asked for its version, and a version_time of ten minutes keeps the
// updater waiting on it, so the installation is still running when it is abandoned.
TEST_F(SignedUpdaterTest, QuittingDuringAnInstallationTakesItsTemporaryFileAlong) {
  ::setenv("TERVO_STUB_HANG", "1", 1);
  const Update update = publish("0.3.0", new_program_);
  options_.version_time = std::chrono::minutes(10);
  SignedUpdaterService service(options_);
  auto updater = service.updater();
  ASSERT_TRUE(updater);
  // The installation runs on another thread, so this one can watch the directory and abandon it.
  auto installing = std::async(std::launch::async, [&] { return (*updater)->download_and_install(update); });
  // The new executable is written and being asked for its version.
  const auto temporaries = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(installed_.parent_path())) {
      count += entry.path().filename().string().starts_with(".tervo-dictation.update-");
    }
    return count;
  };
  ASSERT_TRUE(testing::eventually([&] { return temporaries() == 1; }));
  // The temporary is already gone when abandon_installations returns, before the installing thread
  // has answered.
  service.abandon_installations();
  EXPECT_EQ(temporaries(), 0u);
  // Twenty seconds bound the wait, far below the ten-minute version time, so the abandonment
  // itself must end the installation.
  ASSERT_EQ(installing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto installed = installing.get();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the installation was abandoned: the application quits");
  expect_untouched();
}

TEST_F(SignedUpdaterTest, AnArchiveOverTheCapIsNotDownloaded) {
  // Bytes that gzip cannot shrink below the cap.
  std::mt19937 random(7);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const Update update = publish("0.3.0", noise);
  // Set after publish, whose check built its own updater, so only the download sees the cap.
  options_.archive_limit = 1000;
  auto installed = updater()->download_and_install(update);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "cannot download the update: the answer is larger than 1000 bytes");
  expect_untouched();
}

}  // namespace
}  // namespace tervo
