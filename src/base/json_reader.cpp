#include "base/json_reader.h"

#include <set>

#include <fmt/format.h>

namespace tervo {
namespace {

// Thrown from the parser's callback to stop reading a document that nests too deeply; the
// parser does not keep going through the rest of it.
struct TooDeep {};

// Builds the value with nlohmann's own DOM parser and tracks, beside it, the keys of each open
// object so that repeats can be reported with their path.
class RepeatTracker {
 public:
  explicit RepeatTracker(std::vector<std::string>& repeats) : repeats_(repeats) {}

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    // `depth` counts the containers around the one that starts.
    if ((event == E::object_start || event == E::array_start) && depth >= kJsonMaxNesting) throw TooDeep{};
    switch (event) {
      case E::object_start:
        frames_.resize(static_cast<size_t>(depth) + 1);
        frames_.back() = Frame{true, {}, pending_key_, 0};
        pending_key_.clear();
        break;
      case E::array_start:
        frames_.resize(static_cast<size_t>(depth) + 1);
        frames_.back() = Frame{false, {}, pending_key_, 0};
        pending_key_.clear();
        break;
      case E::key: {
        auto& frame = frames_.back();
        const auto key = parsed.get<std::string>();
        if (!frame.keys.insert(key).second) repeats_.push_back(pointer() + "/" + escape(key));
        pending_key_ = key;
        break;
      }
      case E::object_end:
      case E::array_end:
        frames_.pop_back();
        advance_array();
        break;
      case E::value:
        pending_key_.clear();
        advance_array();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool is_object = false;
    std::set<std::string> keys;
    std::string name;  // this container's key or index in its parent
    size_t next_index = 0;
  };

  void advance_array() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().next_index;
  }

  static std::string escape(const std::string& key) {
    std::string out;
    for (char c : key) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
    return out;
  }

  std::string pointer() const {
    std::string path;
    for (size_t i = 1; i < frames_.size(); ++i) {
      const auto& parent = frames_[i - 1];
      path += "/" + (parent.is_object ? escape(frames_[i].name) : std::to_string(parent.next_index));
    }
    return path;
  }

  std::vector<std::string>& repeats_;
  std::vector<Frame> frames_;
  std::string pending_key_;
};

}  // namespace

bool ParsedJson::has_repeated_key_in(std::string_view object_pointer) const {
  for (const auto& path : repeated_keys) {
    const auto slash = path.rfind('/');
    if (std::string_view(path).substr(0, slash) == object_pointer) return true;
  }
  return false;
}

std::expected<ParsedJson, std::string> parse_json(std::string_view text) {
  // nlohmann skips a leading UTF-8 byte order mark; only whitespace may surround the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte order mark before the value"));
  ParsedJson result;
  RepeatTracker tracker(result.repeated_keys);
  try {
    result.value = Json::parse(text.begin(), text.end(), std::ref(tracker), /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("arrays and objects nested deeper than {} levels", kJsonMaxNesting));
  }
  return result;
}

std::string json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return fmt::format("the floating-point number {}", value.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("the integer {}", value.dump());
    default: return "an unreadable value";
  }
}

}  // namespace tervo
