/*
 * Checks the embedded page asset table from embedded_page_assets() against the page build on disk.
 * Every built file must appear under its served path with the expected content type, size and
 * bytes after decompress. The table must be strictly sorted, lookups must match exactly, and every
 * reference from HTML and CSS must resolve inside the table. Damaged entries must make decompress
 * fail.
 */
#include "config/page_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tervo {
namespace {

namespace fs = std::filesystem;

// The page build that the embedded table was generated from.
const fs::path kDist{TERVO_PAGE_DIST_DIR};

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Binary mode keeps newline bytes unchanged so the byte-for-byte comparisons hold; a file that
  // cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Served path ("/assets/x.js") -> file in the build output.
std::map<std::string, fs::path> built_files() {
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    // generic_string uses forward slashes on every platform, so kDist/assets/x.js becomes the key
    // "/assets/x.js"; directories are skipped.
    if (entry.is_regular_file()) files["/" + entry.path().lexically_relative(kDist).generic_string()] = entry.path();
  }
  return files;
}

std::string expected_content_type(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},  {".webp", "image/webp"},    {".woff2", "font/woff2"},
  };
  const auto it = kTypes.find(file.extension().string());
  // Unlisted extensions expect an empty content type, so such a file passes only if the table also
  // stores an empty type.
  return it == kTypes.end() ? "" : it->second;
}

TEST(PageAssets, EveryBuiltFileIsEmbeddedByteForByte) {
  const auto files = built_files();
  const PageAssets assets = embedded_page_assets();
  // Stops a missing or empty build from letting the loop below pass with nothing checked.
  ASSERT_GE(files.size(), 3u) << "no page build in " << kDist;
  // Equal counts plus a successful lookup for each built path leave no room for extra table
  // entries, provided paths are unique.
  EXPECT_EQ(assets.entries().size(), files.size());

  for (const auto& [path, file] : files) {
    SCOPED_TRACE(path);
    const PageAsset* asset = assets.find(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(asset->content_type, expected_content_type(file));
    const std::string original = read_bytes(file);
    // The declared size is compared with the original file, so it is the uncompressed length.
    EXPECT_EQ(asset->size, original.size());
    const auto bytes = decompress(*asset);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_TRUE(*bytes == original);
  }
}

TEST(PageAssets, TableIsSortedByPathWithoutDuplicates) {
  const auto entries = embedded_page_assets().entries();
  ASSERT_FALSE(entries.empty());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // Strict less-than catches both misordering and duplicates: two "/a.js" entries fail because
    // neither is less than the other.
    EXPECT_LT(entries[i - 1].path, entries[i].path) << "at entry " << i;
  }
}

TEST(PageAssets, ServesThePagesByTheirExactPath) {
  const PageAssets assets = embedded_page_assets();
  for (const std::string_view page : {"/widget.html", "/setup.html", "/settings.html"}) {
    SCOPED_TRACE(page);
    const PageAsset* asset = assets.find(page);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, "text/html");
  }
  // Nothing is served for the root, and a near miss is a miss.
  for (const std::string_view path :
       {"/", "/index.html", "", "widget.html", "/widget.htm", "/Widget.html", "/widget.html/", "/assets/"}) {
    // The root, a missing leading slash, a different case and a trailing slash all miss, so find
    // does no normalisation.
    EXPECT_EQ(assets.find(path), nullptr) << '"' << path << '"';
  }
}

TEST(PageAssets, WidgetPageDecompressesToTheBuiltPage) {
  const PageAsset* widget = embedded_page_assets().find("/widget.html");
  ASSERT_NE(widget, nullptr);
  const auto html = decompress(*widget);
  ASSERT_TRUE(html.has_value()) << html.error();
  EXPECT_TRUE(html->starts_with("<!doctype html>"));
  EXPECT_NE(html->find("<script type=\"module\" crossorigin src=\"/assets/widget-"), std::string::npos);
  EXPECT_EQ(*html, read_bytes(kDist / "widget.html"));
}

// The pages are served from the table alone: every script, style sheet, picture and font that a
// page or style sheet loads must be an absolute path that the table answers.
TEST(PageAssets, EverythingThePagesLoadIsInTheTable) {
  const PageAssets assets = embedded_page_assets();
  // Group 1 captures the src or href of script, link and img tags; group 2 captures the raw inside
  // of a CSS url(...), quotes included.
  const std::regex reference{R"re(<(?:script|link|img)\b[^>]*?\b(?:src|href)="([^"]*)"|url\(([^)]*)\))re"};
  std::size_t references = 0;
  for (const PageAsset& asset : assets.entries()) {
    if (asset.content_type != "text/html" && asset.content_type != "text/css") continue;
    const auto text = decompress(asset);
    ASSERT_TRUE(text.has_value()) << text.error();
    for (auto it = std::sregex_iterator(text->begin(), text->end(), reference); it != std::sregex_iterator(); ++it) {
      std::string target = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      // Quotes are stripped so that url("/f.woff2") and url('/f.woff2') both look up /f.woff2;
      // relative targets miss because table keys begin with a slash.
      std::erase(target, '"');
      std::erase(target, '\'');
      if (target.starts_with("data:")) continue;  // inline pictures are allowed
      ++references;
      EXPECT_NE(assets.find(target), nullptr) << asset.path << " refers to " << target;
    }
  }
  // Guards against a regex that matches nothing and so passes silently.
  EXPECT_GT(references, 0u);
}

TEST(PageAssets, DecompressRejectsDamagedEntries) {
  const PageAsset* page = embedded_page_assets().find("/widget.html");
  ASSERT_NE(page, nullptr);
  struct Case {
    const char* name;
    PageAsset asset;
  };
  // Each case keeps the real stream but halves it or shifts the declared size by one, so
  // decompress must check the output length, not just the stream.
  const Case cases[] = {
      {"truncated stream", {page->path, page->content_type, page->size, page->compressed.first(page->compressed.size() / 2)}},
      {"declared size too small", {page->path, page->content_type, page->size - 1, page->compressed}},
      {"declared size too large", {page->path, page->content_type, page->size + 1, page->compressed}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decompress(c.asset).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tervo
