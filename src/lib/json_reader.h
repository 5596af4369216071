#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tervo {

using Json = nlohmann::json;

// A JSON document together with the places where an object named a key more than once (as
// JSON pointers, e.g. "/position/center_x"). The value keeps the last occurrence; readers that
// must refuse repeated keys look the paths up.
struct ParsedJson {
  Json value;
  std::vector<std::string> repeated_keys;

  [[nodiscard]] bool has_repeated_key_in(std::string_view object_pointer) const;
};

// Parses one JSON value; whitespace (space, tab, line feed, carriage return) may surround it
// and nothing else may follow.
[[nodiscard]] std::expected<ParsedJson, std::string> parse_json(std::string_view text);

}  // namespace tervo
