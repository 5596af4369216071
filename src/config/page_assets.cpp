/*
 * Finds embedded page files by binary search over paths and inflates them with brotli's one-shot
 * decoder. find relies on the entries being sorted by the same string_view ordering it compares
 * with.
 */
#include "config/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tervo {

const PageAsset* PageAssets::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const PageAsset& a, std::string_view p) { return a.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  // decoded goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // longer than size fails instead of overflowing.
  size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("corrupt page asset " + std::string(asset.path));
  }
  if (decoded != asset.size) {
    return std::unexpected("page asset " + std::string(asset.path) + " has the wrong size");
  }
  return out;
}

}  // namespace tervo
