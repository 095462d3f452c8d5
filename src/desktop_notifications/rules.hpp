#pragma once

#include <cstddef>
#include <string_view>

namespace quorvin::desktop_notifications {

inline constexpr std::size_t kMaxIdentifierBytes = 96;

// 1 to kMaxIdentifierBytes bytes, each from the URL-safe Base64 alphabet.
bool is_safe_identifier(std::string_view s);

// A dashboard route a notification may open: "/messages", "/messages?with=<id>",
// "/messages?with=group:<id>" or "/rooms/<id>", with <id> a safe identifier and nothing after it.
bool is_valid_path(std::string_view path);

}  // namespace quorvin::desktop_notifications
