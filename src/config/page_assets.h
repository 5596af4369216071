#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tervo {

// One file of the built pages, kept brotli-compressed in the executable.
struct PageAsset {
  std::string_view path;          // with a leading "/", e.g. "/widget.html"
  std::string_view content_type;  // e.g. "text/javascript"
  std::size_t size;               // uncompressed size in bytes
  std::span<const std::uint8_t> compressed;
};

// The table of embedded page files, sorted by path. Generated at build time from the Vite
// output by tools/embed-assets.
class PageAssets {
 public:
  PageAssets() = default;
  explicit PageAssets(std::span<const PageAsset> sorted_entries) : entries_(sorted_entries) {}

  // Exact match on the path; nothing for "/" or any name not in the table.
  [[nodiscard]] const PageAsset* find(std::string_view path) const;
  [[nodiscard]] std::span<const PageAsset> entries() const { return entries_; }

 private:
  std::span<const PageAsset> entries_;
};

// The decompressed bytes of an asset.
[[nodiscard]] std::expected<std::string, std::string> decompress(const PageAsset& asset);

// The table compiled into this executable.
[[nodiscard]] PageAssets embedded_page_assets();

}  // namespace tervo
