#pragma once

// Links given on the command line, made safe to hand from one launch of the program to the
// running one. The desktop and browsers pass a link as they got it; a stray space, line break
// or a byte that is no UTF-8 would otherwise lose it on the way.

#include <optional>
#include <string>
#include <string_view>

namespace tervo {

// An argument that is a link (a URI scheme and ":" once the surroundings are removed), as the
// text URL parsers hand over: C0 control characters, spaces and DEL around it removed, those
// inside and every byte beyond ASCII percent-encoded ("%FF"). None for any other argument.
[[nodiscard]] std::optional<std::string> clean_link_argument(std::string_view argument);

}  // namespace tervo
