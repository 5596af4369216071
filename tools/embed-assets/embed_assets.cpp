// Turns the built pages (the Vite output directory) into a C++ source file that holds every file
// brotli-compressed, in a table sorted by path, for tervo::embedded_page_assets().
//
//   tervo_embed_assets <dist-dir> <output.cpp>
//
// The output is written only when its text changed, so a page build that produced the same files
// does not recompile or relink anything.

#include <brotli/encode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Kind {
  std::string_view extension;
  std::string_view content_type;
  bool text;
};

// The kinds the pages are made of. Anything else in the output is a surprise worth stopping for:
// the shell would have no content type to serve it with.
constexpr Kind kKinds[] = {
    {".html", "text/html", true},  {".js", "text/javascript", true}, {".css", "text/css", true},
    {".png", "image/png", false},  {".webp", "image/webp", false},   {".woff2", "font/woff2", false},
};

struct Asset {
  std::string path;  // "/" + path relative to the output directory, with "/" separators
  const Kind* kind;
  std::size_t size;
  std::vector<std::uint8_t> compressed;
};

const Kind* kind_of(const fs::path& file) {
  const std::string extension = file.extension().string();
  for (const Kind& kind : kKinds) {
    if (kind.extension == extension) return &kind;
  }
  return nullptr;
}

std::expected<std::string, std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> compress(const std::string& bytes, const Kind& kind,
                                                                const std::string& path) {
  std::size_t encoded_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (encoded_size == 0) return std::unexpected(path + " is too large to compress");
  std::vector<std::uint8_t> encoded(encoded_size);
  const BROTLI_BOOL ok = BrotliEncoderCompress(
      BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, kind.text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
      reinterpret_cast<const std::uint8_t*>(bytes.data()), &encoded_size, encoded.data());
  if (ok != BROTLI_TRUE) return std::unexpected("brotli failed to compress " + path);
  encoded.resize(encoded_size);
  return encoded;
}

std::expected<std::vector<Asset>, std::string> collect(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return std::unexpected(dist.string() + " is not a directory");

  std::vector<Asset> assets;
  fs::recursive_directory_iterator it(dist, ec);
  if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
    if (it->is_directory()) continue;
    const fs::path& file = it->path();
    const std::string path = "/" + file.lexically_relative(dist).generic_string();
    if (!it->is_regular_file()) return std::unexpected(path + " is not a regular file");

    const Kind* kind = kind_of(file);
    if (kind == nullptr) {
      return std::unexpected("no content type for " + path + " (extension \"" + file.extension().string() +
                             "\"); the pages may only contain .html, .js, .css, .png, .webp and .woff2 files");
    }
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(bytes.error());
    auto compressed = compress(*bytes, *kind, path);
    if (!compressed) return std::unexpected(compressed.error());
    assets.push_back(Asset{path, kind, bytes->size(), std::move(*compressed)});
  }
  if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
  if (assets.empty()) return std::unexpected(dist.string() + " holds no files; did the page build run?");

  // Byte order, the order PageAssets::find searches in (std::string compares like memcmp).
  std::ranges::sort(assets, {}, &Asset::path);
  return assets;
}

// A C++ string literal for any byte string: printable ASCII as is, everything else octal.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    }
  }
  out += '"';
  return out;
}

std::string generate(const std::vector<Asset>& assets) {
  std::ostringstream out;
  out << "// Generated by tools/embed-assets from the page build. Do not edit.\n\n"
         "#include <cstdint>\n\n"
         "#include \"config/page_assets.h\"\n\n";

  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Asset& asset = assets[i];
    out << "// " << asset.path << "\n";
    out << "static constexpr std::uint8_t kAsset" << i << "[] = {";
    for (std::size_t b = 0; b < asset.compressed.size(); ++b) {
      out << (b % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(asset.compressed[b]) << ',';
    }
    out << "\n};\n\n";
  }

  out << "static constexpr tervo::PageAsset kPageAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Asset& asset = assets[i];
    out << "    {" << literal(asset.path) << ", " << literal(asset.kind->content_type) << ", " << asset.size
        << ", kAsset" << i << "},\n";
  }
  out << "};\n\n"
         "tervo::PageAssets tervo::embedded_page_assets() { return tervo::PageAssets(kPageAssets); }\n";
  return out.str();
}

std::expected<void, std::string> write_if_changed(const fs::path& target, const std::string& text) {
  std::error_code ec;
  if (fs::exists(target, ec)) {
    auto current = read_file(target);
    if (current && *current == text) return {};
  }
  // Through a temporary file, so an interrupted run never leaves half a source file behind.
  fs::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + temporary.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + temporary.string());
  }
  fs::rename(temporary, target, ec);
  if (ec) return std::unexpected("cannot replace " + target.string() + ": " + ec.message());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist-dir> <output.cpp>\n", argc > 0 ? argv[0] : "tervo_embed_assets");
    return 2;
  }
  const auto assets = collect(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "embed-assets: %s\n", assets.error().c_str());
    return 1;
  }
  const auto written = write_if_changed(argv[2], generate(*assets));
  if (!written) {
    std::fprintf(stderr, "embed-assets: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
