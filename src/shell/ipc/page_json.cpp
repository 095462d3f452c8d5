#include "shell/ipc/page_json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <simdjson.h>

namespace quorvin::shell {
namespace {

using nlohmann::json;

// Messages up to this size reuse one parser's buffers; a larger one gets a parser of its own, so
// that a single large upload does not keep several times its size allocated for good.
constexpr std::size_t kReusedParserCapacity = 64 * 1024;

// simdjson's DOM as nlohmann::json, or nothing where the two readers may differ and nlohmann
// must decide. Containers nest no deeper than simdjson's depth limit, so recursion is bounded.
class Converter {
 public:
  explicit Converter(std::string_view text) : text_(text) {}

  std::optional<json> convert(simdjson::dom::element element) {
    json out;
    if (!value(element, out)) return std::nullopt;
    return out;
  }

 private:
  bool value(simdjson::dom::element element, json& out) {
    using simdjson::dom::element_type;
    switch (element.type()) {
      case element_type::OBJECT:
        out = json::object();
        for (const auto [key, member] : simdjson::dom::object(element)) {
          // A repeated key: the last value wins, as in nlohmann::json.
          json& slot = out[std::string(key)];
          slot = nullptr;
          if (!value(member, slot)) return false;
        }
        return true;
      case element_type::ARRAY:
        out = json::array();
        for (const auto item : simdjson::dom::array(element)) {
          out.push_back(nullptr);
          if (!value(item, out.back())) return false;
        }
        return true;
      case element_type::STRING:
        out = std::string(std::string_view(element));
        return true;
      case element_type::INT64:
        return integer(int64_t(element), out);
      case element_type::UINT64:
        out = json::number_unsigned_t(uint64_t(element));
        return true;
      case element_type::DOUBLE:
        out = double(element);
        return true;
      case element_type::BOOL:
        out = bool(element);
        return true;
      case element_type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }

  // nlohmann::json reads an integer without a sign as unsigned and one with a sign as signed;
  // simdjson gives both as int64 where they fit. Only zero does not tell its sign ("0" and "-0"),
  // so a zero in a text that writes "-0" anywhere is left to nlohmann::json.
  bool integer(std::int64_t value, json& out) {
    if (value < 0) {
      out = json::number_integer_t(value);
    } else if (value > 0) {
      out = json::number_unsigned_t(value);
    } else if (text_.find("-0") != std::string_view::npos) {
      return false;
    } else {
      out = json::number_unsigned_t(0);
    }
    return true;
  }

  std::string_view text_;
};

std::optional<json> read_with(simdjson::dom::parser& parser, std::string_view text) {
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  return Converter(text).convert(root);
}

// simdjson refuses what is not JSON, and also some JSON (an integer beyond 64 bits, a byte order
// mark, nesting past its depth limit); either way nlohmann::json decides.
std::optional<json> read_fast(std::string_view text) {
  if (text.size() <= kReusedParserCapacity) {
    thread_local simdjson::dom::parser parser(kReusedParserCapacity);
    return read_with(parser, text);
  }
  simdjson::dom::parser parser;
  return read_with(parser, text);
}

}  // namespace

json read_page_json(std::string_view text) {
  if (auto value = read_fast(text)) return std::move(*value);
  return json::parse(text, nullptr, false);
}

}  // namespace quorvin::shell
