/*
 * Accepts an argument as a link only if, once the control characters and spaces around it are
 * trimmed, it starts with a URI scheme and a colon. The link comes back with inner control
 * characters, spaces and non-ASCII bytes percent-encoded.
 */
#include "base/link_text.h"

namespace tervo {
namespace {

// URL parsers strip C0 controls and spaces around a URL; DEL goes with them.
bool is_control_or_space(unsigned char byte) { return byte <= 0x20 || byte == 0x7F; }

bool is_alpha(unsigned char byte) { return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'); }

bool is_scheme_char(unsigned char byte) {
  return is_alpha(byte) || (byte >= '0' && byte <= '9') || byte == '+' || byte == '-' || byte == '.';
}

}  // namespace

std::optional<std::string> clean_link_argument(std::string_view argument) {
  while (!argument.empty() && is_control_or_space(static_cast<unsigned char>(argument.front()))) {
    argument.remove_prefix(1);
  }
  while (!argument.empty() && is_control_or_space(static_cast<unsigned char>(argument.back()))) {
    argument.remove_suffix(1);
  }
  // The scheme runs from a leading letter to the first colon, through letters, digits, '+', '-'
  // and '.'. So "mailto:x" passes, while ":x", "1a:b" and text without a colon do not.
  const auto colon = argument.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(static_cast<unsigned char>(argument[0]))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    if (!is_scheme_char(static_cast<unsigned char>(argument[i]))) return std::nullopt;
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link;
  link.reserve(argument.size());
  for (const char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    // A space becomes "%20" and byte 0xE9 becomes "%E9", using the uppercase digits of kHex.
    if (is_control_or_space(byte) || byte >= 0x80) {
      link += '%';
      link += kHex[byte >> 4];
      link += kHex[byte & 0x0F];
    } else {
      link += c;
    }
  }
  return link;
}

}  // namespace tervo
