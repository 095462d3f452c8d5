#include "base/text/urlsafe.hpp"

#include <algorithm>

namespace quorvin::base {

// Plain ranges rather than <cctype>: those depend on the locale and on the sign of char.
bool is_urlsafe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_urlsafe(std::string_view s) {
  return std::ranges::all_of(s, is_urlsafe_char);
}

}  // namespace quorvin::base
