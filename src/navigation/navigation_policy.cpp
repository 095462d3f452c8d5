/*
 * Decides which addresses the main window may load and what becomes of a request for a new window.
 * The predicates judge parsed URLs; the two handler factories wrap them for the window, where text
 * that does not parse is refused. Each handler owns its copy of the dashboard URL, so it does not
 * depend on the caller's.
 */
#include "navigation/navigation_policy.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/config.hpp"
#include "shell/desktop/opener.hpp"

namespace quorvin {

const url::Url& configured_dashboard() {
  // Built on the first call; the reference stays valid until the process exits.
  static const url::Url dashboard = [] {
    auto parsed = url::parse(config::kDashboardUrl);
    if (!parsed) {
      std::fprintf(stderr, "configured dashboard must be a valid URL\n");
      std::abort();
    }
    return std::move(*parsed);
  }();
  return dashboard;
}

bool shows_dashboard(const shell::Window& webview) {
  const std::string current = webview.url();
  return !current.empty() && shows_dashboard(webview, url::parse(current));
}

bool shows_dashboard(const shell::Window& webview, const std::optional<url::Url>& page) {
  if (webview.label() != config::kMainWindow) return false;
  return page && allows_navigation(configured_dashboard(), *page);
}

bool is_startup_page(const url::Url& url) {
  if (url.scheme() != config::kAssetScheme) return false;
  if (!url.has_host() || url.host() != "localhost") return false;
  if (url.port()) return false;
  if (url.has_credentials()) return false;
  const auto path = url.pathname();
  if (path != "" && path != "/" && path != "/index.html") return false;
  // The fragment is not looked at: /index.html#a passes, /index.html?a does not.
  return !url.query().has_value();
}

bool allows_navigation(const url::Url& dashboard, const url::Url& url) {
  if (url.scheme() != dashboard.scheme()) return false;
  if (url.has_credentials()) return false;
  // Path and query play no part, so any page of the origin passes.
  return url.origin() == dashboard.origin();
}

bool allows_external_link(const url::Url& url) {
  return url.scheme() == "https" && url.has_host() && !url.has_credentials();
}

bool navigation_allowed(const url::Url& dashboard, std::string_view url_text) {
  auto url = url::parse(url_text);
  if (!url) return false;
  return is_startup_page(*url) || allows_navigation(dashboard, *url);
}

NewWindowAction new_window_action(const url::Url& dashboard, const url::Url& url) {
  // Tested before the external rule because an https dashboard address meets both, and must stay
  // in the main window. An http link to another host meets neither and is dropped.
  if (allows_navigation(dashboard, url)) return NewWindowAction::NavigateMain;
  if (allows_external_link(url)) return NewWindowAction::OpenInBrowser;
  return NewWindowAction::Drop;
}

shell::NavigationHandler main_navigation_handler(url::Url dashboard) {
  return [dashboard = std::move(dashboard)](std::string_view url) {
    return navigation_allowed(dashboard, url);
  };
}

shell::NewWindowHandler main_new_window_handler(url::Url dashboard, shell::AppHandle app) {
  // The window keeps this handler: it holds the application weakly.
  return [dashboard = std::move(dashboard), weak = app.weak()](std::string_view text) {
    auto url = url::parse(text);
    if (!url) return false;
    auto running = weak.lock();
    if (!running) return false;
    switch (new_window_action(dashboard, *url)) {
      // Answers false although the address is loaded: the main window takes it itself. Only a link
      // passed to the system's handler answers true.
      case NewWindowAction::NavigateMain:
        if (auto main = running->window(config::kMainWindow)) main->navigate(url->href());
        return false;
      case NewWindowAction::OpenInBrowser:
        shell::open_with_default_handler(std::string(url->href()));
        return true;
      case NewWindowAction::Drop:
        return false;
    }
    return false;
  };
}

}  // namespace quorvin
