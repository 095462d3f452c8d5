#include "base/text/file_name.hpp"

#include "base/text/utf8.hpp"

namespace quorvin::base {
namespace {

constexpr std::size_t kMaxBytes = 255;

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

std::string_view trim(std::string_view text, std::string_view drop) {
  const auto first = text.find_first_not_of(drop);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" ");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string safe_file_name(std::string_view suggested, std::string_view fallback) {
  // Both separators: a name made on another system may carry either.
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (const char c : utf8_lossy(suggested)) {
    if (!is_control(static_cast<unsigned char>(c))) name += c;
  }
  // A leading dot would hide the file; ".." would name the folder above.
  name = std::string(trim(name, ". "));
  if (name.size() > kMaxBytes) {
    std::size_t end = kMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
  }
  return name.empty() ? std::string(fallback) : name;
}

}  // namespace quorvin::base
