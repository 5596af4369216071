// The real updater against the stand-in's update host over TLS, with a key pair made by the
// minisign CLI: what a check answers, and what an installation does to the installed file.
#include "update/signed_updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "dev_service.h"
#include "dev_updates.h"
#include "files.h"
#include "update_fixtures.h"

namespace tervo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class SignedUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tervo-signed-updater-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto started = dev::DevService::start();
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    host_ = dev::DevUpdateHost::attach(*service_);
    ASSERT_TRUE(dev::write_text_file(dir_ / "ca.pem", service_->pki().ca_cert_pem));
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    key_.emplace(dir_ / "keys", "update");

    installed_ = dir_ / "bin" / "tervo-dictation";
    write_file(installed_, "the old program");
    fs::permissions(installed_, fs::perms(0755));
    options_.endpoint = host_->manifest_address();
    options_.public_key = key_->public_key_base64();
    options_.running = *parse_semantic_version("0.2.2");
    options_.installed = installed_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Updater> updater() {
    SignedUpdaterService service(options_);
    auto made = service.updater();
    EXPECT_TRUE(made) << made.error();
    return made.value_or(nullptr);
  }

  // Publishes a signed archive holding `content` as `version` and answers the update a check
  // finds for it.
  Update publish(const std::string& version, const std::string& content) {
    const std::string archive = testing::make_archive({{"tervo-dictation", content}});
    write_file(dir_ / "update.tar.gz", archive);
    const std::string url = host_->publish("/dictation/tervo-dictation-" + version + ".tar.gz", archive);
    host_->set_manifest(dev::DevUpdateHost::manifest(
        version, url, key_->sign(dir_ / "update.tar.gz", "timestamp:1 version:" + version)));
    auto found = updater()->check();
    EXPECT_TRUE(found && found->has_value());
    return found && *found ? **found : Update{};
  }

  fs::path dir_;
  std::unique_ptr<dev::DevService> service_;
  std::shared_ptr<dev::DevUpdateHost> host_;
  std::optional<testing::MinisignKey> key_;
  fs::path installed_;
  SignedUpdaterOptions options_;
};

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
  EXPECT_EQ(host_->requested().size(), 5u);
}

TEST_F(SignedUpdaterTest, AFailedCheckSaysWhy) {
  const std::string http_address = "http://127.0.0.1:" + std::to_string(service_->port()) + "/x";
  struct Case {
    std::optional<dev::HttpReply> reply;
    std::string error;  // how the text begins
  };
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
  const Update update = publish("0.3.0", "the new program");
  const std::string archive_path = update.url.substr(update.url.find("/dictation/"));

  // What the host serves in place of the signed archive.
  const std::string good = read_file(dir_ / "update.tar.gz");
  std::string flipped = good;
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
  };
  for (const auto& c : cases) {
    host_->set_reply(archive_path, c.reply);
    auto installed = updater()->download_and_install(update);
    ASSERT_FALSE(installed) << c.error;
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(read_file(installed_), "the old program");
  }
  Update unsigned_update = update;
  unsigned_update.signature.clear();
  host_->set_reply(archive_path, std::nullopt);
  EXPECT_EQ(updater()->download_and_install(unsigned_update).error(), "the update has no signature");

  ASSERT_TRUE(updater()->download_and_install(update));
  EXPECT_EQ(read_file(installed_), "the new program");
  EXPECT_EQ(static_cast<unsigned>(fs::status(installed_).permissions()), 0755u);
}

TEST_F(SignedUpdaterTest, AnArchiveOverTheCapIsNotDownloaded) {
  // Bytes that gzip cannot shrink below the cap.
  std::mt19937 random(7);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const Update update = publish("0.3.0", noise);
  options_.archive_limit = 1000;
  auto installed = updater()->download_and_install(update);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "cannot download the update: the answer is larger than 1000 bytes");
  EXPECT_EQ(read_file(installed_), "the old program");
}

}  // namespace
}  // namespace tervo
