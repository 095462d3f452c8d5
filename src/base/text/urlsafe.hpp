#pragma once

#include <string_view>

namespace quorvin::base {

// True for the URL-safe Base64 alphabet (RFC 4648 section 5): ASCII letters, digits, '-', '_'.
bool is_urlsafe_char(char c);

// True when every byte is URL-safe; also for the empty string, callers check length themselves.
bool is_urlsafe(std::string_view s);

}  // namespace quorvin::base
