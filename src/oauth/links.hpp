#pragma once

// The shapes of the two sign-in addresses: the callback link the system browser hands back, and
// the dashboard's bridge page that starts a sign-in. Both are checked on the parsed URL, with
// query values compared after form decoding.

#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.hpp"

namespace quorvin::oauth {

// The state of a sign-in: exactly 22 URL-safe bytes (ASCII letters, digits, '-', '_').
bool is_urlsafe(std::string_view s);

// The state of `link` when it is a sign-in callback under `scheme`: "<scheme>://auth?..." with no
// path, port, fragment or user info, and a query of "state" plus exactly one of "code" (43
// URL-safe characters) or "error" ("auth_failed"), each once and nothing else.
std::optional<std::string> callback_state(const url::Url& link, std::string_view scheme);

// The state of a sign-in bridge address, checked after its origin: the path
// "/<language tag>/auth/native-bridge", no fragment, and a query of "challenge" (43 URL-safe
// characters), "provider" ("discord" or "google") and "state", each once, in any order.
std::optional<std::string> bridge_address_state(const url::Url& address);

}  // namespace quorvin::oauth
