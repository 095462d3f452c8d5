#pragma once

// Native sign-in as the command dispatcher and the deep-link service reach it: the two commands,
// the intake of callback links and its registration.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "oauth/pending_deep_links.hpp"
#include "shell/core/app.hpp"
#include "shell/core/command.hpp"
#include "shell/core/window.hpp"

namespace quorvin::oauth {

inline constexpr std::string_view kUnavailableInWindow =
    "Native OAuth is unavailable in this window";
inline constexpr std::string_view kInvalidUrl = "Invalid native sign-in URL";
inline constexpr std::string_view kInvalidState = "Invalid native sign-in state";
inline constexpr std::string_view kCallbacksUnavailable =
    "Native sign-in callbacks are unavailable";
inline constexpr std::string_view kCouldNotOpenBrowser = "Could not open the system browser";
inline constexpr std::string_view kCallbackEventScript =
    "window.dispatchEvent(new Event('quorvin:native-oauth-callback'))";
// Longer sign-in addresses are refused before they are parsed.
inline constexpr std::size_t kMaxBridgeAddressBytes = 512;

// The gate of both commands: only the dashboard, in the main window, judged by the calling
// page's address.
std::expected<void, std::string> check_auth_webview(const shell::Window& webview,
                                                    const std::optional<url::Url>& page);

// Starts a sign-in in the system browser at `url`, the service's sign-in bridge page, and
// expects its state from now on. Answers once the desktop has reported the launch.
void open_native_oauth(const std::string& url, shell::Window& webview,
                       const std::optional<url::Url>& page, PendingDeepLinks& pending,
                       shell::Responder responder);

// The callback link stored for `state`, if one arrived.
std::expected<std::optional<std::string>, std::string> read_native_oauth_callback(
    const std::string& state, shell::Window& webview, const std::optional<url::Url>& page,
    PendingDeepLinks& pending);

// Subscribes to the links opened while the application runs, then takes in the links it was
// started with. An error reading those ends set-up.
std::expected<void, std::string> register_sign_in(shell::AppHandle app);

// Takes in one batch of links, as the deep-link service parsed them: well-formed callbacks of the
// expected sign-in are stored, and when any was, the dashboard is told, once: at once when a
// dashboard page has loaded, otherwise when the next one has (dashboard_loaded). Bringing the
// window forward is the later process's hand-over's. Call on the main thread, where the deep-link
// service hands its links over.
void push_callbacks(shell::AppHandle app, const std::vector<url::Url>& links);

// The main window's page has loaded: a dashboard page's sign-in launches start afresh, and it
// hears of the callbacks that arrived while none listened, while they live. Main thread.
void dashboard_loaded(shell::AppHandle app);

}  // namespace quorvin::oauth
