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

// The deepest nesting of arrays and objects a document may have. Outside input deeper than
// this is refused while it is read, so no value we hold is deep enough for the recursive
// copies, comparisons and writes of the JSON library to exhaust a thread's stack.
inline constexpr int kJsonMaxNesting = 64;

// Parses one JSON value; whitespace (space, tab, line feed, carriage return) may surround it
// and nothing else may follow. Every JSON text from outside the program (files, the service,
// the pages) is read here.
[[nodiscard]] std::expected<ParsedJson, std::string> parse_json(std::string_view text);

// What kind of value this is, for error texts: "null", "a boolean", "a string", "an array",
// "an object", "the integer 5", "the floating-point number 1.5". A container is named, never
// written out.
[[nodiscard]] std::string json_kind_name(const Json& value);

}  // namespace tervo
