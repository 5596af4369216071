#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tervo {
namespace {

// `levels` arrays or objects inside one another around a null.
std::string nested(std::size_t levels, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"a":)" : "[";
  text += "null";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonReader, RefusesNestingDeeperThanTheLimitWhereverItIs) {
  for (const bool objects : {false, true}) {
    EXPECT_TRUE(parse_json(nested(kJsonMaxNesting, objects)).has_value()) << objects;
    const auto too_deep = parse_json(nested(kJsonMaxNesting + 1, objects));
    ASSERT_FALSE(too_deep.has_value()) << objects;
    EXPECT_EQ(too_deep.error(), "arrays and objects nested deeper than 64 levels");
  }
  // Depth counts containers of both kinds, also below a shallow first member.
  std::string mixed = R"({"ok":[1,2],"deep":)";
  for (int i = 0; i < kJsonMaxNesting; ++i) mixed += i % 2 ? R"({"x":)" : "[";
  mixed += "0";
  for (int i = kJsonMaxNesting - 1; i >= 0; --i) mixed += i % 2 ? "}" : "]";
  mixed += "}";
  EXPECT_FALSE(parse_json(mixed).has_value());

  // A hostile document millions of levels deep is refused without reading it all.
  EXPECT_FALSE(parse_json(std::string(2'000'000, '[')).has_value());
  EXPECT_FALSE(parse_json(nested(1'000'000, true)).has_value());
}

TEST(JsonReader, NamesAValueByItsKindWithoutWritingContainersOut) {
  struct Case {
    const char* json;
    const char* kind;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "a boolean"},
      {R"("text")", "a string"},
      {"[[1],[2]]", "an array"},
      {R"({"a":{"b":[]}})", "an object"},
      {"-3", "the integer -3"},
      {"18446744073709551615", "the integer 18446744073709551615"},
      {"1.5", "the floating-point number 1.5"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json;
    EXPECT_EQ(json_kind_name(parsed->value), c.kind) << c.json;
  }
}

}  // namespace
}  // namespace tervo
