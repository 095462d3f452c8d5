#pragma once

// The two sign-in commands, as the command dispatcher calls them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/pending_deep_links.hpp"
#include "shell/core/window.hpp"

namespace quorvin::oauth {

inline constexpr std::string_view kCallbacksUnavailable =
    "Native sign-in callbacks are unavailable";

// Starts a sign-in in the system browser at `url`, the service's sign-in bridge page.
std::expected<void, std::string> open_native_oauth(const std::string& url, shell::Window& webview,
                                                   PendingDeepLinks& pending);

// The callback link stored for `state`, if one arrived.
std::expected<std::optional<std::string>, std::string> read_native_oauth_callback(
    const std::string& state, shell::Window& webview, PendingDeepLinks& pending);

}  // namespace quorvin::oauth
