#include "shell/ipc/page_json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/text/utf8.hpp"

namespace quorvin::shell {
namespace {

using nlohmann::json;

// Bytes that end a run of plain string content: the quote, the backslash and the controls.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
  stops['"'] = stops['\\'] = true;
  return stops;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One pass over a text already known to be UTF-8. Every method returns false where the text is
// not what this reader takes; the caller then lets nlohmann::json decide.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<json> read() {
    json root;
    if (!value(root)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  // Containers are filled without recursion: the open ones wait on a stack, and only the
  // innermost grows, so the pointers to those around it stay valid.
  bool value(json& root) {
    std::vector<json*> open;
    json* slot = &root;
    for (;;) {
      skip_space();
      if (at_ == text_.size()) return false;
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        ++at_;
        *slot = c == '{' ? json::object() : json::array();
        open.push_back(slot);
        skip_space();
        if (at_ < text_.size() && text_[at_] == (c == '{' ? '}' : ']')) {
          ++at_;
          open.pop_back();
        } else if (!(slot = next_slot(*open.back()))) {
          return false;
        } else {
          continue;
        }
      } else if (!scalar(*slot)) {
        return false;
      }
      // After a value: close what ends here, or go on to the next member.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        if (at_ == text_.size()) return false;
        json& container = *open.back();
        const char after = text_[at_++];
        if (after == ',') {
          if (!(slot = next_slot(container))) return false;
          break;
        }
        if (after != (container.is_object() ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // The place of the container's next value: after its key for an object (a repeated key's last
  // value wins, as in nlohmann::json).
  json* next_slot(json& container) {
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    skip_space();
    std::string key;
    if (at_ == text_.size() || text_[at_] != '"' || !string(key)) return nullptr;
    skip_space();
    if (at_ == text_.size() || text_[at_] != ':') return nullptr;
    ++at_;
    json& slot = container[key];
    slot = nullptr;
    return &slot;
  }

  bool scalar(json& out) {
    const char c = text_[at_];
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      out = std::move(text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    for (const auto& [word, value] : {std::pair{std::string_view("true"), json(true)},
                                      std::pair{std::string_view("false"), json(false)},
                                      std::pair{std::string_view("null"), json(nullptr)}}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        out = value;
        return true;
      }
    }
    return false;
  }

  // At the opening quote. Plain runs are copied whole; an escaped surrogate is left to the
  // other reader.
  bool string(std::string& out) {
    ++at_;
    for (;;) {
      const std::size_t start = at_;
      while (at_ < text_.size() && !kStringStops[static_cast<unsigned char>(text_[at_])]) ++at_;
      out.append(text_, start, at_ - start);
      if (at_ == text_.size()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\' || at_ == text_.size()) return false;  // a control character
      switch (const char e = text_[at_++]; e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (at_ + 4 > text_.size()) return false;
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(text_[at_++]);
            if (digit < 0) return false;
            code = code * 16 + static_cast<unsigned>(digit);
          }
          if (code >= 0xD800 && code <= 0xDFFF) return false;
          append_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

  // JSON's number grammar, then as nlohmann::json reads it: an integer without a sign is
  // unsigned, with one signed, each where it fits; everything else a double, rounded as strtod
  // rounds. An integer that fits neither, or a double out of range, is left to the other reader.
  bool number(json& out) {
    const std::size_t start = at_;
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    if (at_ == text_.size() || !digit(text_[at_])) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    bool integer = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      integer = false;
      if (++at_ == text_.size() || !digit(text_[at_])) return false;
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      integer = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_ == text_.size() || !digit(text_[at_])) return false;
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (integer && negative) {
      json::number_integer_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        out = value;
        return true;
      }
    } else if (integer) {
      json::number_unsigned_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        out = value;
        return true;
      }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return false;
    out = value;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

json read_page_json(std::string_view text) {
  if (base::is_valid_utf8(text)) {
    if (auto value = Reader(text).read()) return std::move(*value);
  }
  return json::parse(text, nullptr, false);
}

}  // namespace quorvin::shell
