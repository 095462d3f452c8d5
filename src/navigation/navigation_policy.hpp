#pragma once

#include "base/url/url.hpp"
#include "shell/core/app.hpp"
#include "shell/core/window.hpp"

namespace quorvin {

// The built-in dashboard URL, parsed once. It always parses; if it did not, the process stops
// with "configured dashboard must be a valid URL".
const url::Url& configured_dashboard();

// The dashboard gate: `webview` is the main window and shows a page of the dashboard's origin,
// judged by the address it shows now or, for a call, the calling page's address as parsed.
bool shows_dashboard(const shell::Window& webview);
bool shows_dashboard(const shell::Window& webview, const std::optional<url::Url>& page);

// The embedded startup page on the asset origin: empty path, "/" or "/index.html", no query.
bool is_startup_page(const url::Url& url);
// Whether `url` lies on the dashboard's origin and may be shown in the main window.
bool allows_navigation(const url::Url& dashboard, const url::Url& url);
// Whether `url` may be handed to the system browser: https, with a host, without credentials.
bool allows_external_link(const url::Url& url);

// What a request to open a new window does.
enum class NewWindowAction { NavigateMain, OpenInBrowser, Drop };
NewWindowAction new_window_action(const url::Url& dashboard, const url::Url& url);
// Whether the main window may load `url_text` in its top-level frame.
bool navigation_allowed(const url::Url& dashboard, std::string_view url_text);

shell::NavigationHandler main_navigation_handler(url::Url dashboard);
shell::NewWindowHandler main_new_window_handler(url::Url dashboard, shell::AppHandle app);

}  // namespace quorvin
