#include "desktop_notifications/rules.hpp"

#include "base/text/urlsafe.hpp"

namespace quorvin::desktop_notifications {

bool is_safe_identifier(std::string_view s) {
  return !s.empty() && s.size() <= kMaxIdentifierBytes && base::is_urlsafe(s);
}

bool is_valid_path(std::string_view path) {
  if (path == "/messages") return true;
  if (path.starts_with("/rooms/")) return is_safe_identifier(path.substr(7));
  constexpr std::string_view kWith = "/messages?with=";
  if (!path.starts_with(kWith)) return false;
  std::string_view rest = path.substr(kWith.size());
  // "group:" cannot be read as an identifier since ':' is not URL-safe; it is stripped once.
  if (rest.starts_with("group:")) rest.remove_prefix(6);
  return is_safe_identifier(rest);
}

}  // namespace quorvin::desktop_notifications
