// The update's formats: the order of versions, the manifest, minisign keys and signatures
// (made with the minisign CLI at test time) and the archive with its installation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "files.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update_fixtures.h"

namespace tervo {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::bytes_of;
using testing::make_archive;
using testing::read_file;
using testing::write_file;

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("tervo-update-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

SemanticVersion version(std::string_view text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemanticVersion{});
}

TEST(UpdateVersions, CompareBySemanticVersioningPrecedence) {
  // Each is below the next.
  const char* ascending[] = {"0.2.1",         "0.2.2-rc.1",     "0.2.2",         "0.2.10",      "0.10.0",
                             "1.0.0-alpha",   "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",         "1.0.1",       "2.0.0",
                             "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(compare_versions(version(ascending[i]), version(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(version(ascending[i + 1]), version(ascending[i])) > 0);
  }
  // Long numeric identifiers compare as numbers, and build metadata does not count.
  EXPECT_TRUE(compare_versions(version("1.0.0-99999999999999999999"), version("1.0.0-100000000000000000000")) < 0);
  EXPECT_TRUE(compare_versions(version("1.0.0+build.1"), version("1.0.0+build.2")) == 0);
  EXPECT_TRUE(compare_versions(version("1.0.0-rc.1+a"), version("1.0.0-rc.1")) == 0);
}

TEST(UpdateManifest, ReadsTheShapeAndRefusesAnythingElse) {
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://u.test/a.tar.gz","signature":"c2ln"}})";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {R"({"version":"0.3.0","notes":"n","pub_date":"2025-02-01T10:00:00Z",)" + entry + "}", ""},
      {R"({"version":"0.3.0-rc.1",)" + entry + "}", ""},
      {R"({"version":"0.3.0","notes":null,)" + entry + "}", ""},
      {R"({"version":"0.3.0","platforms":{"darwin-aarch64":{},"linux-x86_64":{"url":"HTTPS://u.test/a","signature":""}}})",
       ""},
      {"", "the update manifest is not JSON: "},
      {R"({"version":"0.3.0",)" + entry + "} x", "the update manifest is not JSON: "},
      {R"(["0.3.0"])", "the update manifest is not a JSON object"},
      {R"({"version":"0.3.0","version":"9.0.0",)" + entry + "}", "the update manifest repeats the key /version"},
      {"{" + entry + "}", "the update manifest has no \"version\" text"},
      {R"({"version":3,)" + entry + "}", "the update manifest has no \"version\" text"},
      {R"({"version":"v0.3",)" + entry + "}", "the update manifest's version \"v0.3\" is not a semantic version"},
      {R"({"version":"0.3.0","notes":5,)" + entry + "}", "the update manifest's \"notes\" is not a text"},
      {R"({"version":"0.3.0","pub_date":[],)" + entry + "}", "the update manifest's \"pub_date\" is not a text"},
      {R"({"version":"0.3.0"})", "the update manifest has no \"platforms\" object"},
      {R"({"version":"0.3.0","platforms":[]})", "the update manifest has no \"platforms\" object"},
      {R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"https://u.test/a","signature":"x"}}})",
       "the update manifest has no entry for linux-x86_64"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":"https://u.test/a"}})",
       "the update manifest's linux-x86_64 entry is not an object"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"http://u.test/a","signature":"x"}}})",
       "the update manifest's linux-x86_64 \"url\" is not an https address"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://","signature":"x"}}})",
       "the update manifest's linux-x86_64 \"url\" is not an https address"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"x"}}})",
       "the update manifest's linux-x86_64 \"url\" is not an https address"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://u.test/a"}}})",
       "the update manifest's linux-x86_64 \"signature\" is not a text"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://u.test/a","signature":7}}})",
       "the update manifest's linux-x86_64 \"signature\" is not a text"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_manifest(c.text, "linux-x86_64");
    if (c.error.empty()) {
      EXPECT_TRUE(manifest) << c.text << ": " << manifest.error();
    } else {
      ASSERT_FALSE(manifest) << c.text;
      EXPECT_TRUE(manifest.error().starts_with(c.error)) << c.text << ": " << manifest.error();
    }
  }

  auto full = parse_manifest(cases[0].text, "linux-x86_64");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, version("0.3.0"));
  EXPECT_EQ(full->update, (Update{"0.3.0", "n", "2025-02-01T10:00:00Z", "https://u.test/a.tar.gz", "c2ln"}));
  EXPECT_EQ(update_platform_key(), "linux-x86_64");
}

TEST(UpdateKey, ReadsAMinisignPublicKeyAndRefusesWhatIsNotOne) {
  TempDir dir;
  testing::MinisignKey key(dir.path(), "update");
  auto parsed = parse_minisign_public_key(key.public_key_base64());
  ASSERT_TRUE(parsed) << parsed.error();
  // The key id reads as minisign prints it in the file's comment.
  const std::string file = read_file(dir.path() / "update.pub");
  EXPECT_NE(file.find("minisign public key " + key_id_text(parsed->key_id) + "\n"), std::string::npos) << file;
  // A key id whose top digits are zero: minisign drops them (one key in sixteen).
  EXPECT_EQ(key_id_text({0x21, 0xF5, 0x36, 0x37, 0x07, 0x7E, 0x8C, 0x00}), "8C7E073736F521");
  // The key line alone is a key too.
  const std::string key_line = file.substr(file.find('\n') + 1);
  EXPECT_TRUE(parse_minisign_public_key(testing::base64(key_line)));

  std::string small_order("Ed12345678", 10);
  small_order.append(32, '\0');
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"", "no update public key is built in"},
      {" \n", "no update public key is built in"},
      {"not Base64!", "the update public key is not Base64"},
      {testing::base64("hello"), "the update public key is not a minisign public key"},
      {testing::base64("untrusted comment: k\n" + testing::base64("Ed123") + "\n"),
       "the update public key is not a minisign public key"},
      {testing::base64("untrusted comment: k\n" + key_line + key_line), "the update public key is not a minisign public key"},
      {testing::base64("untrusted comment: k\n" + testing::base64(small_order) + "\n"),
       "the update public key is not a valid Ed25519 key"},
      {testing::base64("untrusted comment: placeholder\n"), "the update public key is a placeholder without a key"},
      // The repository's own key file: a build that names no release key refuses every update.
      {read_file(fs::path(TERVO_SOURCE_DIR) / "packaging/update-key.pub.b64"),
       "the update public key is a placeholder without a key"},
  };
  for (const auto& c : refused) {
    auto result = parse_minisign_public_key(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(UpdateSignature, AcceptsOnlyAPrehashedSignatureOfTheUpdateKeyForTheOfferedVersion) {
  TempDir dir;
  testing::MinisignKey key(dir.path(), "update");
  testing::MinisignKey other(dir.path(), "other");
  const std::string archive = make_archive({{"tervo-dictation", "\x7f" "ELF the new program"}});
  const fs::path file = dir.path() / "update.tar.gz";
  write_file(file, archive);

  const std::string good = key.sign(file, "timestamp:1738400000 file:update.tar.gz version:0.3.0");
  std::string edited = key.signature_file(file, "timestamp:1738400000 version:0.2.9");
  edited.replace(edited.find("version:0.2.9"), 13, "version:0.3.0");
  std::string flipped = archive;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  const auto update_key = parse_minisign_public_key(key.public_key_base64());
  const auto other_key = parse_minisign_public_key(other.public_key_base64());
  ASSERT_TRUE(update_key && other_key);

  struct Case {
    const char* name;
    std::string archive;
    std::string signature;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"a good signature", archive, good, ""},
      {"tab-separated tokens", archive, key.sign(file, "timestamp:1\tversion:0.3.0\tfile:update.tar.gz"), ""},
      {"a flipped byte in the archive", flipped, good, "the archive's signature does not verify"},
      {"a truncated archive", archive.substr(0, archive.size() - 7), good, "the archive's signature does not verify"},
      {"another key", archive, other.sign(file, "version:0.3.0"),
       "the archive is signed with the key " + key_id_text(other_key->key_id) + ", not with the update key " +
           key_id_text(update_key->key_id)},
      {"an edited trusted comment", archive, testing::base64(edited), "the signature's trusted comment does not verify"},
      {"a legacy signature", archive, key.sign(file, "version:0.3.0", true),
       "the archive has a legacy signature; only prehashed (ED) ones are accepted"},
      {"an older version", archive, key.sign(file, "timestamp:1 version:0.2.2"),
       "the archive is not signed as version 0.3.0"},
      {"a pre-release of the version", archive, key.sign(file, "version:0.3.0-rc.1"),
       "the archive is not signed as version 0.3.0"},
      {"no version", archive, key.sign(file, "file:update.tar.gz"), "the archive is not signed as version 0.3.0"},
      {"an empty signature", archive, "", "the update has no signature"},
      {"not Base64", archive, "%%%", "the update's signature is not Base64"},
      {"not a signature file", archive, testing::base64("untrusted comment: x\nRWQ=\n"),
       "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto signature = parse_minisign_signature(c.signature);
    std::expected<void, std::string> verified =
        signature ? verify_update_archive(bytes_of(c.archive), *signature, *update_key, "0.3.0")
                  : std::unexpected(signature.error());
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }
}

// An installed executable to replace, in a directory of its own.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installed_ = dir_.path() / "bin" / "tervo-dictation";
    write_file(installed_, "the old program");
    fs::permissions(installed_, fs::perms(0751));
  }
  // The installed executable is as it was, and nothing else was left beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(installed_), "the old program");
    EXPECT_EQ(static_cast<unsigned>(fs::status(installed_).permissions()), 0751u);
    EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 1);
  }

  TempDir dir_;
  fs::path installed_;
};

TEST_F(InstallTest, PutsTheNewExecutableInPlaceWithTheOldMode) {
  for (const char* path : {"tervo-dictation", "./tervo-dictation"}) {
    const std::string content = std::string("the new program from ") + path;
    auto done = install_executable(bytes_of(make_archive({{path, content, ArchiveEntry::Kind::File, "", 0600}})),
                                   installed_, 1 << 20);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(installed_), content);
    EXPECT_EQ(static_cast<unsigned>(fs::status(installed_).permissions()), 0751u);
    EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(InstallTest, RefusesEveryOtherArchiveAndLeavesTheExecutableAsItWas) {
  using Kind = ArchiveEntry::Kind;
  const ArchiveEntry exe{"tervo-dictation", "new"};
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  };
  const std::string good = make_archive({exe});
  const Case cases[] = {
      {"a symbolic link", make_archive({{"tervo-dictation", "", Kind::Symlink, "/bin/sh"}}),
       "the archive holds the link tervo-dictation"},
      {"a hard link after the executable", make_archive({exe, {"./tervo-dictation", "", Kind::Hardlink, "tervo-dictation"}}),
       "the archive holds the link ./tervo-dictation"},
      {"only a hard link", make_archive({{"tervo-dictation", "", Kind::Hardlink, "/etc/passwd"}}),
       "the archive holds the link tervo-dictation"},
      {"an absolute path", make_archive({{"/tervo-dictation", "new"}}),
       "the archive holds the absolute path /tervo-dictation"},
      {"a path out of the archive", make_archive({{"../tervo-dictation", "new"}}),
       "the archive holds the path ../tervo-dictation, which leads out of it"},
      {"a path out in the middle", make_archive({{"./a/../../tervo-dictation", "new"}}),
       "the archive holds the path ./a/../../tervo-dictation, which leads out of it"},
      {"a directory first", make_archive({{"./", "", Kind::Directory}, exe}),
       "the archive holds ./, which is not a regular file"},
      {"not at the root", make_archive({{"bin/tervo-dictation", "new"}}),
       "the archive holds bin/tervo-dictation besides tervo-dictation"},
      {"another file too", make_archive({exe, {"README", "read me"}}), "the archive holds README besides tervo-dictation"},
      {"the executable twice", make_archive({exe, {"./tervo-dictation", "newer"}}),
       "the archive holds tervo-dictation twice"},
      {"no entry", make_archive({}), "the archive does not hold tervo-dictation"},
      {"an empty executable", make_archive({{"tervo-dictation", ""}}), "the archive's tervo-dictation is empty"},
      {"a larger executable", make_archive({{"tervo-dictation", std::string(2000, 'x')}}),
       "the archive's tervo-dictation is larger than 1024 bytes"},
      {"an uncompressed tar", make_archive({exe}, false), "the archive is not gzip-compressed"},
      {"a truncated archive", good.substr(0, good.size() - 30), "the archive is damaged: "},
      {"not an archive", "just some text", "the archive is damaged: "},
  };
  for (const auto& c : cases) {
    auto done = install_executable(bytes_of(c.archive), installed_, 1024);
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.name << ": " << done.error();
    expect_untouched();
  }
}

TEST_F(InstallTest, AnExecutableTheUserCannotReplaceIsLeftAlone) {
  const std::string archive = make_archive({{"tervo-dictation", "new"}});
  const std::string expected = "cannot replace " + installed_.string() + ": permission denied";
  // The superuser may write anywhere, so the attempt is made as an unprivileged user.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    if (::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    } else {
      ::chmod(installed_.parent_path().c_str(), 0555);
    }
    std::string report;
    auto checked = check_replaceable(installed_);
    report += (checked ? std::string("ok") : checked.error()) + "\n";
    auto done = install_executable(bytes_of(archive), installed_, 1024);
    report += done ? std::string("ok") : done.error();
    (void)!::write(channel[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::chmod(installed_.parent_path().c_str(), 0755);
  EXPECT_EQ(report, expected + "\n" + expected);
  expect_untouched();
}

}  // namespace
}  // namespace tervo
