#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tervo {

// The UTF-8 scalar value that starts at byte `at` of `text`, with its length in bytes; none
// for a malformed, overlong or surrogate sequence or one cut off by the end of the text.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_at(std::string_view text, std::size_t at);

// Unicode White_Space: what trimming removes from both ends of a text.
bool is_unicode_white_space(char32_t c);

}  // namespace tervo
