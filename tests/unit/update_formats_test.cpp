// The update's formats: the order of versions, the manifest, minisign keys and signatures
// (made with the minisign CLI at test time) and the archive with its installation.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <vector>

#include "eventually.h"
#include "files.h"
#include "update/executable_check.h"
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
  // The name comes from the process id and the directory is emptied first, so a leftover from an
  // earlier run with the same id cannot change a test's outcome.
  TempDir() : path_(fs::temp_directory_path() / ("tervo-update-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions come back first, so a directory made read-only cannot stop the removal.
    // Errors are ignored because a throw from a destructor would end the program.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Parses a version the test expects to be valid. A bad one is recorded as a failure and a default
// version is returned, so the caller's comparisons still run.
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
  // Each neighbouring pair is checked both ways. The last entry's major is 18446744073709551615,
  // the largest 64-bit unsigned value, so the parser must accept a number that fills that whole
  // range.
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
  // One valid linux-x86_64 entry, appended to most cases so that each one passes or fails only for
  // the part it changes.
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://u.test/a.tar.gz","signature":"c2ln"}})";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Accepted: a null "notes", an empty entry for another platform, an upper-case HTTPS scheme and
  // an empty signature text. Refused: trailing text after the object, a repeated key even when its
  // values differ, and an https address with no host.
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
      // ASSERT ends the test at the first bad manifest that was accepted, before error() is read
      // from a result that holds a value.
      ASSERT_FALSE(manifest) << c.text;
      // Errors are matched by prefix because the "not JSON" wording ends in a colon and space,
      // followed by the parser's own message.
      EXPECT_TRUE(manifest.error().starts_with(c.error)) << c.text << ": " << manifest.error();
    }
  }

  auto full = parse_manifest(cases[0].text, "linux-x86_64");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, version("0.3.0"));
  // Fields in order: version text, notes, publication date, archive address and signature text.
  EXPECT_EQ(full->update, (Update{"0.3.0", "n", "2025-02-01T10:00:00Z", "https://u.test/a.tar.gz", "c2ln"}));
  // The manifests above are read for this platform key, so these expectations hold only on an
  // x86-64 Linux build.
  EXPECT_EQ(update_platform_key(), "linux-x86_64");
}

TEST(UpdateKey, ReadsAMinisignPublicKeyAndRefusesWhatIsNotOne) {
  TempDir dir;
  // Creates a key pair named update in the temporary directory with the minisign CLI.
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
  // key_line is everything after the comment line, that is the Base64 key and its newline, and it
  // is wrapped in Base64 like the whole file.
  EXPECT_TRUE(parse_minisign_public_key(testing::base64(key_line)));

  // A 42-byte blob in the key's layout: "Ed", an eight-byte id written as text, then 32 zero bytes
  // as the key itself.
  std::string small_order("Ed12345678", 10);
  small_order.append(32, '\0');
  // Each text is the whole built-in key as Base64. Blank text counts as no key, while a key line
  // that decodes too short, or two key lines, is not a key. A comment with no key line is the
  // placeholder.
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

TEST(UpdateSignature, AcceptsOnlyAPrehashedSignatureOfTheUpdateKeyForTheOfferedVersionAndPlatform) {
  TempDir dir;
  testing::MinisignKey key(dir.path(), "update");
  testing::MinisignKey other(dir.path(), "other");
  // A one-entry archive whose content starts with the ELF magic. Only its signature is checked
  // here, and nothing is installed.
  const std::string archive = make_archive({{"tervo-dictation", "\x7f" "ELF the new program"}});
  const fs::path file = dir.path() / "update.tar.gz";
  write_file(file, archive);

  // The signature's comment line must name the archive by exactly this file name and the bare
  // version.
  const std::string name = "tervo-dictation-0.3.0-linux-x86_64.tar.gz";
  EXPECT_EQ(update_archive_name("0.3.0", "linux-x86_64"), name);
  // sign returns the signature file as Base64. Its comment line carries space-separated tokens in
  // any order.
  const std::string good = key.sign(file, "timestamp:1738400000 file:" + name + " version:0.3.0");
  // Signed as 0.2.9, then the comment line is rewritten to 0.3.0. The 13 is the length of
  // "version:0.2.9", so exactly that token is replaced and the comment no longer matches its
  // global signature.
  std::string edited = key.signature_file(file, "timestamp:1738400000 version:0.2.9");
  edited.replace(edited.find("version:0.2.9"), 13, "version:0.3.0");
  std::string flipped = archive;
  // Flips the lowest bit of the middle byte, a one-bit change the file signature must catch.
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
  // Tokens may be separated by tabs and may come in any order. The version token must equal 0.3.0
  // exactly, so a pre-release is refused. The file token must equal the expected name, not merely
  // begin with it.
  const Case cases[] = {
      {"a good signature", archive, good, ""},
      {"tab-separated tokens", archive, key.sign(file, "timestamp:1\tversion:0.3.0\tfile:" + name), ""},
      {"a flipped byte in the archive", flipped, good, "the archive's signature does not verify"},
      {"a truncated archive", archive.substr(0, archive.size() - 7), good, "the archive's signature does not verify"},
      {"another key", archive, other.sign(file, "version:0.3.0 file:" + name),
       "the archive is signed with the key " + key_id_text(other_key->key_id) + ", not with the update key " +
           key_id_text(update_key->key_id)},
      {"an edited trusted comment", archive, testing::base64(edited), "the signature's trusted comment does not verify"},
      {"a legacy signature", archive, key.sign(file, "version:0.3.0 file:" + name, true),
       "the archive has a legacy signature; only prehashed (ED) ones are accepted"},
      {"an older version", archive, key.sign(file, "timestamp:1 version:0.2.2 file:" + name),
       "the archive is not signed as version 0.3.0"},
      {"a pre-release of the version", archive, key.sign(file, "version:0.3.0-rc.1 file:" + name),
       "the archive is not signed as version 0.3.0"},
      {"no version", archive, key.sign(file, "file:" + name), "the archive is not signed as version 0.3.0"},
      {"another platform's archive", archive,
       key.sign(file, "version:0.3.0 file:tervo-dictation-0.3.0-linux-aarch64.tar.gz"),
       "the archive is signed as tervo-dictation-0.3.0-linux-aarch64.tar.gz, not as " + name},
      {"an older version's archive", archive,
       key.sign(file, "version:0.3.0 file:tervo-dictation-0.2.2-linux-x86_64.tar.gz"),
       "the archive is signed as tervo-dictation-0.2.2-linux-x86_64.tar.gz, not as " + name},
      {"no archive named", archive, key.sign(file, "timestamp:1 version:0.3.0"), "the archive is not signed as " + name},
      {"the name as part of a token", archive, key.sign(file, "version:0.3.0 file:" + name + ".sig"),
       "the archive is signed as " + name + ".sig, not as " + name},
      {"an empty signature", archive, "", "the update has no signature"},
      {"not Base64", archive, "%%%", "the update's signature is not Base64"},
      {"not a signature file", archive, testing::base64("untrusted comment: x\nRWQ=\n"),
       "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto signature = parse_minisign_signature(c.signature);
    // A signature that does not parse gives its parse error as the outcome, so parse errors and
    // verification errors share one table.
    std::expected<void, std::string> verified =
        signature ? verify_update_archive(bytes_of(c.archive), *signature, *update_key, SignedAs{"0.3.0", name})
                  : std::unexpected(signature.error());
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }

  // What can be told before the archive is downloaded: the algorithm and the key.
  const auto kind = [&](const std::string& signature) -> std::expected<void, std::string> {
    auto parsed = parse_minisign_signature(signature);
    if (!parsed) return std::unexpected(parsed.error());
    return check_signature_kind(*parsed, *update_key);
  };
  EXPECT_TRUE(kind(good));
  // The key check alone gives the same message as full verification, without needing the archive.
  EXPECT_EQ(kind(other.sign(file, "version:0.3.0")).error(),
            "the archive is signed with the key " + key_id_text(other_key->key_id) + ", not with the update key " +
                key_id_text(update_key->key_id));
  EXPECT_EQ(kind(key.sign(file, "version:0.3.0", true)).error(),
            "the archive has a legacy signature; only prehashed (ED) ones are accepted");
}

// An installed executable to replace, in a directory of its own.
class InstallTest : public ::testing::Test {
 protected:
  // Mode 0751 is uncommon, so a mode copied from the installed file can be told apart from the
  // archive's or a default one.
  void SetUp() override {
    installed_ = dir_.path() / "bin" / "tervo-dictation";
    write_file(installed_, "the old program");
    fs::permissions(installed_, fs::perms(0751));
  }
  // The installed executable is as it was, and nothing else was left beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(installed_), "the old program");
    EXPECT_EQ(static_cast<unsigned>(fs::status(installed_).permissions()), 0751u);
    // One entry only: no staged or kept file was left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 1);
  }

  TempDir dir_;
  fs::path installed_;
};

TEST_F(InstallTest, PutsTheNewExecutableInPlaceWithTheOldModeAndKeepsTheReplacedOne) {
  const fs::path kept = dir_.path() / "bin" / ".tervo-dictation.previous";
  // The kept file has a hidden name beside the installed one, .<name>.previous, in the same
  // directory.
  EXPECT_EQ(kept_previous(installed_), kept);
  std::string replaced = "the old program";
  // Two rounds: the entry is found both with and without a leading "./", and its 0600 mode gives
  // way to the installed 0751. In the second round the kept file holds the first round's program,
  // replacing the one kept before.
  for (const char* path : {"tervo-dictation", "./tervo-dictation"}) {
    const std::string content = std::string("the new program from ") + path;
    auto done = install_executable(bytes_of(make_archive({{path, content, ArchiveEntry::Kind::File, "", 0600}})),
                                   installed_, 1 << 20);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(installed_), content);
    EXPECT_EQ(static_cast<unsigned>(fs::status(installed_).permissions()), 0751u);
    // The replaced executable stays beside it, until the new one has started; an earlier
    // kept one gives way.
    EXPECT_EQ(*done, kept);
    EXPECT_EQ(read_file(kept), replaced);
    EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 2);
    replaced = content;
  }
}

TEST_F(InstallTest, TheNewExecutableIsJudgedWholeBeforeItReplacesTheInstalledOne) {
  const std::string archive = make_archive({{"tervo-dictation", "a program for another machine"}});
  fs::path judged;
  // The fourth argument judges the staged file before the swap. Its error ends the installation
  // with that same message, and the staged file is removed.
  auto done = install_executable(bytes_of(archive), installed_, 1024, [&](const fs::path& staged) {
    judged = staged;
    // Written whole, with the installed one's mode, beside it under a temporary name.
    EXPECT_EQ(read_file(staged), "a program for another machine");
    EXPECT_EQ(static_cast<unsigned>(fs::status(staged).permissions()), 0751u);
    EXPECT_EQ(staged.parent_path(), installed_.parent_path());
    EXPECT_TRUE(staged.filename().string().starts_with(".tervo-dictation.update-")) << staged;
    return std::expected<void, std::string>(std::unexpected(std::string("not a program for this machine")));
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "not a program for this machine");
  EXPECT_FALSE(judged.empty());
  expect_untouched();
}

TEST_F(InstallTest, AnInstallationAbandonedOnQuittingLeavesNothingBehind) {
  const std::string archive = make_archive({{"tervo-dictation", "the new program"}});
  // Quitting while the new executable is checked: its temporary file goes at once, and the
  // installation does not complete afterwards.
  InstallationsInProgress in_progress;
  bool existed = false;
  // abandon() removes the staged file at once, as the callback checks. Even though the callback
  // then reports success, the installation fails with kInstallationAbandoned.
  auto done = install_executable(
      bytes_of(archive), installed_, 1024,
      [&](const fs::path& staged) -> std::expected<void, std::string> {
        existed = fs::exists(staged);
        in_progress.abandon();
        EXPECT_FALSE(fs::exists(staged));
        return {};
      },
      &in_progress);
  EXPECT_TRUE(existed);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kInstallationAbandoned);
  expect_untouched();

  // Nor does a later one start.
  done = install_executable(bytes_of(archive), installed_, 1024, {}, &in_progress);
  // Abandoning lasts for this InstallationsInProgress: a call made after it fails at once, here
  // with no checking callback at all.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kInstallationAbandoned);
  expect_untouched();
}

TEST_F(InstallTest, LeftoversOfEarlierInstallationsGoAtLaunchButNotARunningOnesFile) {
  const fs::path bin = installed_.parent_path();
  const auto hours_ago = [](int hours) {
    return fs::file_time_type::clock::now() - std::chrono::hours(hours);
  };
  struct Entry {
    const char* name;
    int age_hours;
    bool removed;
  };
  // A fresh .update- file may belong to an installation that is running now, so its age decides as
  // well as its name. The kept previous file goes whatever its age.
  const Entry entries[] = {
      {".tervo-dictation.previous", 0, true},         // the new executable has started
      {".tervo-dictation.update-Ab12Cd", 2, true},    // an installation that ended in its middle
      {".tervo-dictation.update-Xy34Zw", 0, false},   // perhaps one that runs right now
      {".tervo-dictation.update-long-name", 2, false},  // not a name installations make
      {".other-program.update-Ab12Cd", 2, false},
      {"notes.txt", 2, false},
  };
  for (const auto& e : entries) {
    write_file(bin / e.name, "left");
    fs::last_write_time(bin / e.name, hours_ago(e.age_hours));
  }
  // A link under a leftover's name is not followed.
  fs::create_directories(dir_.path() / "elsewhere");
  write_file(dir_.path() / "elsewhere" / "target", "keep me");
  // The link's name has a leftover's shape and its target is made two hours old, while the link
  // itself is fresh. Only code that looked through the link would see an old file and delete it or
  // its target.
  fs::create_symlink(dir_.path() / "elsewhere" / "target", bin / ".tervo-dictation.update-Sy3mLk");
  fs::last_write_time(dir_.path() / "elsewhere" / "target", hours_ago(2));

  const auto removed = remove_installation_leftovers(installed_);
  std::vector<fs::path> expected;
  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(bin / e.name), !e.removed) << e.name;
    if (e.removed) expected.push_back(bin / e.name);
  }
  // removed lists the deleted paths; comparing them as sets makes their order irrelevant.
  EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()), std::set<fs::path>(expected.begin(), expected.end()));
  EXPECT_EQ(read_file(installed_), "the old program");
  EXPECT_EQ(read_file(dir_.path() / "elsewhere" / "target"), "keep me");
  EXPECT_TRUE(fs::is_symlink(bin / ".tervo-dictation.update-Sy3mLk"));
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
  // Links are refused even after a valid executable, and paths are judged after resolving "..". An
  // entry below the root counts as another file beside tervo-dictation, and size is checked
  // against the 1024-byte limit passed below.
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
    // Matched by prefix, because the two damaged-archive messages end with the library's detail.
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.name << ": " << done.error();
    expect_untouched();
  }
}

TEST_F(InstallTest, AnExecutableTheUserCannotReplaceIsLeftAlone) {
  const std::string archive = make_archive({{"tervo-dictation", "new"}});
  const std::string expected = "cannot replace " + installed_.string() + ": permission denied";
  // The superuser may write anywhere, so the attempt is made as an unprivileged user.
  int channel[2];
  // The child runs the attempt with fewer rights than the test, so it reports both results back as
  // text through this pipe.
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    // As root, the child drops to an unprivileged group and then user, group first because after
    // setuid it could no longer change it. Otherwise the bin directory is made read-only to it.
    // Exit status 2 marks a failed drop.
    if (::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    } else {
      ::chmod(installed_.parent_path().c_str(), 0555);
    }
    // The child collects both outcomes and leaves by _exit, so the forked copy of the test process
    // runs no exit handlers and flushes no output of its own.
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
  // The parent closed its write end, so read returns zero once the child has exited and closed the
  // other one.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::chmod(installed_.parent_path().c_str(), 0755);
  // The expected message appears twice, once from check_replaceable and once from
  // install_executable.
  EXPECT_EQ(report, expected + "\n" + expected);
  expect_untouched();
}

// An ELF header of the given class, byte order, type and machine, followed by zeros.
std::string elf_header(unsigned char elf_class, unsigned char data, std::uint16_t type, std::uint16_t machine) {
  // 64 bytes is the ELF64 header size. put writes a 16-bit field in the header's own byte order:
  // EM_X86_64, 62 or 0x3E, becomes 3E 00 at offsets 18 and 19 when little-endian and 00 3E when
  // big-endian. Offset 16 holds the file type.
  std::string header(64, '\0');
  header.replace(0, 4, "\x7f" "ELF");
  header[EI_CLASS] = static_cast<char>(elf_class);
  header[EI_DATA] = static_cast<char>(data);
  header[EI_VERSION] = EV_CURRENT;
  const auto put = [&](std::size_t at, std::uint16_t value) {
    const char low = static_cast<char>(value & 0xff);
    const char high = static_cast<char>(value >> 8);
    header[at] = data == ELFDATA2LSB ? low : high;
    header[at + 1] = data == ELFDATA2LSB ? high : low;
  };
  put(16, type);
  put(18, machine);
  return header;
}

TEST(UpdateExecutable, OnlyAProgramForThisMachinePasses) {
  TempDir dir;
  const fs::path file = dir.path() / "tervo-dictation";
  struct Case {
    const char* name;
    std::string content;
    std::string why;  // empty: passes
  };
  const std::string not_for_this = "the new executable is not a program for this machine (";
  // Both the built stub and a bare ET_EXEC header pass. A 40-byte cut of the 64-byte header is too
  // short to be ELF. The class and byte order are reported even though the machine field is also
  // wrong in those headers.
  const Case cases[] = {
      {"a program built here", read_file(TERVO_VERSION_STUB), ""},
      {"a position-dependent executable", elf_header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_X86_64), ""},
      {"a file of zeros", std::string(4096, '\0'), "not an ELF file"},
      {"a script", "#!/bin/sh\necho Tervo Dictation 0.3.0\n", "not an ELF file"},
      {"a cut header", elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64).substr(0, 40), "not an ELF file"},
      {"a 32-bit program", elf_header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_386), "a 32-bit program"},
      {"a big-endian program", elf_header(ELFCLASS64, ELFDATA2MSB, ET_DYN, EM_X86_64), "the wrong byte order"},
      {"an object file", elf_header(ELFCLASS64, ELFDATA2LSB, ET_REL, EM_X86_64), "not an executable"},
      {"another platform's build", elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64),
       "built for ELF machine 183, this one is 62"},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    auto checked = check_program_for_this_machine(file);
    if (c.why.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), not_for_this + c.why + ")") << c.name;
    }
  }
  // A missing file is reported as a read error, not as a verdict on the program.
  EXPECT_EQ(check_program_for_this_machine(dir.path() / "missing").error(),
            "cannot read the new executable: no such file or directory");
}

// The stub's processes among this one's children: what a check leaves running.
std::size_t running_stubs() {
  // Reads each /proc entry's stat. The name lies between the first '(' and the last ')', found
  // from the end because a name may itself hold ')'. After ") " come the state at close+2 and the
  // parent id from close+4. Zombies are skipped, and only children of this process count.
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string stat = read_file(it->path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    // close + 4 must lie inside the text before the parent id is read from it.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const bool stub = stat.substr(open + 1, close - open - 1).starts_with("tervo_version");
    if (stub && stat[close + 2] != 'Z' && std::atol(stat.c_str() + close + 4) == ::getpid()) ++count;
  }
  return count;
}

TEST(UpdateExecutable, ItMustAnswerVersionWithTheOfferedVersionInTime) {
  const fs::path stub = TERVO_VERSION_STUB;
  struct Case {
    const char* name;
    fs::path program;
    const char* answer;  // TERVO_STUB_VERSION; null: hangs
    std::string error;   // empty: passes
  };
  // Build metadata after "+" is accepted but a pre-release is not. A program that prints nothing,
  // or exits with a nonzero status, is refused.
  const Case cases[] = {
      {"the offered version", stub, "0.3.0", ""},
      {"with build metadata", stub, "0.3.0+linux.7", ""},
      {"the running version", stub, "0.2.2", "the new executable reports version 0.2.2, not 0.3.0"},
      {"a pre-release of it", stub, "0.3.0-rc.1", "the new executable reports version 0.3.0-rc.1, not 0.3.0"},
      {"no version", stub, "", "the new executable's --version reports no version"},
      {"a failing program", "/bin/false", "0.3.0", "the new executable's --version ended with status 1"},
      {"a silent program", "/bin/true", "0.3.0", "the new executable's --version reports no version"},
      {"no answer", stub, nullptr, "the new executable did not answer --version within 300 ms"},
  };
  for (const auto& c : cases) {
    // The stub answers --version with TERVO_STUB_VERSION, or hangs when TERVO_STUB_HANG is set.
    // The variables are set in this process, so the child that the check starts inherits them.
    if (c.answer != nullptr) {
      ::unsetenv("TERVO_STUB_HANG");
      ::setenv("TERVO_STUB_VERSION", c.answer, 1);
    } else {
      ::setenv("TERVO_STUB_HANG", "1", 1);
    }
    // 300 ms bounds the wait for an answer; the hanging case must be stopped within it.
    auto checked = check_reported_version(c.program, "0.3.0", std::chrono::milliseconds(300));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
    // Whatever the outcome, nothing of it runs on, nor waits to be reaped.
    EXPECT_EQ(running_stubs(), 0u) << c.name;
  }
  ::unsetenv("TERVO_STUB_HANG");
}

TEST(UpdateExecutable, QuittingEndsACheckThatHangs) {
  ::setenv("TERVO_STUB_HANG", "1", 1);
  InstallationsInProgress in_progress;
  // The check runs on another thread with a ten-minute limit, so only abandon() can end it within
  // the test's time.
  auto checking = std::async(std::launch::async, [&] {
    return check_reported_version(TERVO_VERSION_STUB, "0.3.0", std::chrono::minutes(10), &in_progress);
  });
  // abandon() is called only once the stub is running, so it ends a check in progress instead of
  // preventing one.
  ASSERT_TRUE(testing::eventually([] { return running_stubs() == 1; }));
  in_progress.abandon();
  // The 20-second bound keeps a failure from hanging the whole test run.
  ASSERT_EQ(checking.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(checking.get().error(), kInstallationAbandoned);
  EXPECT_EQ(running_stubs(), 0u);
  ::unsetenv("TERVO_STUB_HANG");
}

}  // namespace
}  // namespace tervo
