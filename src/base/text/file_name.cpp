#include "base/text/file_name.hpp"

#include "base/text/utf8.hpp"

namespace quorvin::base {
namespace {

constexpr std::size_t kMaxBytes = 255;
// A longer "extension" is taken for part of the name: it is cut like the rest.
constexpr std::size_t kMaxExtensionBytes = 32;

// C0 and C1 controls, and the bidirectional controls that make a name read other than it is
// ("report\u202Efdp.exe" shows as "reportexe.pdf").
bool is_removed(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0x061c || c == 0x200e || c == 0x200f) return true;
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string_view trim(std::string_view text, std::string_view drop) {
  const auto first = text.find_first_not_of(drop);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" ");
  return text.substr(first, last - first + 1);
}

// The longest start of `text` that fits in `bytes` and ends on a UTF-8 boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// A name cut to the limit keeps its extension, so the saved file still opens with its program.
std::string cut_to_limit(const std::string& name) {
  if (name.size() <= kMaxBytes) return name;
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  if (!has_extension || name.size() - dot > kMaxExtensionBytes) {
    return std::string(utf8_prefix(name, kMaxBytes));
  }
  const std::string_view extension = std::string_view(name).substr(dot);
  const std::string_view stem = std::string_view(name).substr(0, dot);
  return std::string(utf8_prefix(stem, kMaxBytes - extension.size())) + std::string(extension);
}

}  // namespace

std::string safe_file_name(std::string_view suggested, std::string_view fallback) {
  // Both separators: a name made on another system may carry either.
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  const std::string text = utf8_lossy(suggested);
  std::string name;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Always a code point: the text is valid UTF-8.
    if (const auto c = next_code_point(text, pos); c && !is_removed(*c)) {
      name.append(text, start, pos - start);
    }
  }
  // A leading dot would hide the file; ".." would name the folder above.
  name = cut_to_limit(std::string(trim(name, ". ")));
  return name.empty() ? std::string(fallback) : name;
}

}  // namespace quorvin::base
