#include "shell/ipc/page_json.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#define RAPIDJSON_SSE2  // strings and white space are scanned 16 bytes at a time
#endif
#include <rapidjson/reader.h>

#include "base/text/utf8.hpp"

namespace quorvin::shell {
namespace {

using nlohmann::json;

// Builds the value as the reader reports it. Containers are kept open on a stack; only the
// innermost one grows, so the pointers to the ones around it stay valid.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return add(json(nullptr)); }
  bool Bool(bool value) { return add(json(value)); }
  // As nlohmann::json reads them: integers without a sign are unsigned, with one signed.
  bool Int(int value) { return add(json(static_cast<json::number_integer_t>(value))); }
  bool Int64(std::int64_t value) { return add(json(static_cast<json::number_integer_t>(value))); }
  bool Uint(unsigned value) { return add(json(static_cast<json::number_unsigned_t>(value))); }
  bool Uint64(std::uint64_t value) {
    return add(json(static_cast<json::number_unsigned_t>(value)));
  }
  bool Double(double value) { return add(json(value)); }
  // The reader writes a lone low surrogate escape (\udc00) as bytes that are not UTF-8; where the
  // text has escapes, every string is checked, and one that is not UTF-8 stops the reader.
  explicit Builder(bool has_escapes) : check_strings_(has_escapes) {}

  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!readable({text, length})) return false;
    return add(json(std::string(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (!readable({text, length})) return false;
    key_.assign(text, length);
    return true;
  }
  bool StartObject() { return open(json::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  json take() { return std::move(root_); }

 private:
  bool readable(std::string_view text) const {
    return !check_strings_ || base::is_valid_utf8(text);
  }

  // Places the value in the innermost open container (a repeated key's last value wins, as in
  // nlohmann::json), or at the root.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_object()) {
      json& slot = parent[key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  bool check_strings_;
  json root_;
  std::vector<json*> open_;
  std::string key_;
};

// The fast reader's result, or nothing when it refuses the text.
std::optional<json> read_fast(std::string_view text) {
  // The reader takes a text that ends at its first NUL and validates no UTF-8 while it scans 16
  // bytes at a time: a NUL byte goes to the other reader, and the bytes are checked here first.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr || !base::is_valid_utf8(text)) {
    return std::nullopt;
  }
  // Read in place, in a copy of ours: strings are unescaped where they stand, and copied once,
  // into the value. The 16-byte scan reads whole aligned blocks: the one with the terminating
  // NUL stays inside the padding.
  constexpr std::size_t kPadding = 16;
  std::string terminated;
  terminated.reserve(text.size() + kPadding);
  terminated.append(text);
  terminated.append(kPadding, '\0');
  rapidjson::InsituStringStream stream(terminated.data());
  rapidjson::Reader reader;
  Builder builder(text.find("\\u") != std::string_view::npos);
  // Iterative: no recursion however deep the text nests. Full precision: doubles are rounded
  // as strtod rounds them, as nlohmann::json does.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseFullPrecisionFlag;
  if (reader.Parse<kFlags>(stream, builder).IsError()) return std::nullopt;
  return builder.take();
}

}  // namespace

json read_page_json(std::string_view text) {
  if (auto value = read_fast(text)) return std::move(*value);
  return json::parse(text, nullptr, false);
}

}  // namespace quorvin::shell
