#include "oauth/commands.hpp"

#include <memory>

#include "base/url/url.hpp"
#include "config/config.hpp"
#include "navigation/navigation_policy.hpp"
#include "oauth/links.hpp"
#include "shell/desktop/deep_link.hpp"
#include "shell/desktop/opener.hpp"
#include "shell/foundation/fault.hpp"

namespace quorvin::oauth {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

struct BridgeAddress {
  url::Url address;
  std::string state;
};

// A sign-in bridge address on the dashboard's own origin and its state, if `text` is one.
std::optional<BridgeAddress> bridge_address(const std::string& text) {
  if (text.size() > kMaxBridgeAddressBytes) return std::nullopt;
  auto address = url::parse(text);
  if (!address || !allows_navigation(configured_dashboard(), *address)) return std::nullopt;
  auto state = bridge_address_state(*address);
  if (!state) return std::nullopt;
  return BridgeAddress{std::move(*address), std::move(*state)};
}

// The window itself comes forward for the later process that brought the links (see
// on_second_instance): here only the page is told.
void announce(shell::AppHandle app) {
  if (auto main = app.window(config::kMainWindow)) main->eval(kCallbackEventScript);
}

// A dashboard page that has loaded, and so listens for the event.
bool dashboard_listens(shell::AppHandle app) {
  auto main = app.window(config::kMainWindow);
  return main && !main->is_loading() && shows_dashboard(*main);
}

// A callback that arrives while no dashboard page listens (a cold start, or the startup page
// shown) is announced once one has loaded (dashboard_loaded).
void announce_or_owe(shell::AppHandle app) {
  if (dashboard_listens(app)) return announce(app);
  if (auto callbacks = app.state<PendingDeepLinks>().callbacks().lock()) {
    (*callbacks)->owe_announcement();
  }
}

}  // namespace

std::expected<void, std::string> check_auth_webview(const shell::Window& webview,
                                                    const std::optional<url::Url>& page) {
  if (!shows_dashboard(webview, page)) return fail(kUnavailableInWindow);
  return {};
}

void open_native_oauth(const std::string& url, shell::Window& webview,
                       const std::optional<url::Url>& page, PendingDeepLinks& pending,
                       shell::Responder responder) {
  if (auto gate = check_auth_webview(webview, page); !gate) {
    responder.reject(std::move(gate.error()));
    return;
  }
  auto bridge = bridge_address(url);
  if (!bridge) {
    responder.reject(std::string(kInvalidUrl));
    return;
  }
  {
    auto callbacks = pending.callbacks().lock();
    if (!callbacks) {
      responder.reject(std::string(kCallbacksUnavailable));
      return;
    }
    // A page cannot start the browser again and again without the user: the refused launch
    // leaves the sign-in that is expected as it was.
    if (!(*callbacks)->admit_launch(webview.user_input_count())) {
      shell::log_cause(
          "sign-in launch", kCouldNotOpenBrowser,
          "refused: the launches allowed since the user's last input in the window are spent");
      responder.reject(std::string(kCouldNotOpenBrowser));
      return;
    }
    (*callbacks)->begin(std::move(bridge->state));
  }
  // The expectation stays whatever the launch reports. The address is opened as the URL parser
  // writes it out.
  const std::string address(bridge->address.href());
  responder.set_unanswered_error(std::string(kCouldNotOpenBrowser));
  auto waiting = std::make_shared<shell::Responder>(std::move(responder));
  shell::open_with_default_handler(
      address,
      [waiting](std::expected<void, std::string> opened) {
        if (opened) {
          waiting->resolve(nullptr);
        } else {
          waiting->reject(std::string(kCouldNotOpenBrowser));
        }
      },
      webview.cancellation());
}

std::expected<std::optional<std::string>, std::string> read_native_oauth_callback(
    const std::string& state, shell::Window& webview, const std::optional<url::Url>& page,
    PendingDeepLinks& pending) {
  if (auto gate = check_auth_webview(webview, page); !gate) return std::unexpected(gate.error());
  if (!is_urlsafe(state)) return fail(kInvalidState);
  auto callbacks = pending.callbacks().lock();
  if (!callbacks) return fail(kCallbacksUnavailable);
  (*callbacks)->prune_expired();
  const CallbackEntry* entry = (*callbacks)->find(state);
  if (!entry) return std::optional<std::string>();
  return std::optional<std::string>(std::string(entry->url.href()));
}

std::expected<void, std::string> register_sign_in(shell::AppHandle app) {
  auto* links = app.try_state<shell::DeepLinks>();
  if (!links) return std::unexpected("the deep-link service is not registered");
  // Subscribed first, so that no link falls between the current links and the subscription.
  links->on_open_url([weak = app.weak()](const std::vector<url::Url>& opened) {
    if (auto running = weak.lock()) push_callbacks(*running, opened);
  });
  auto current = links->current_links();
  if (!current) return std::unexpected(current.error());
  push_callbacks(app, *current);
  return {};
}

void push_callbacks(shell::AppHandle app, const std::vector<url::Url>& links) {
  auto& pending = app.state<PendingDeepLinks>();
  bool stored = false;
  {
    auto callbacks = pending.callbacks().lock();
    if (!callbacks) return;
    for (const auto& link : links) {
      auto state = callback_state(link, config::kDeepLinkScheme);
      if (!state) continue;
      stored = (*callbacks)->add(std::move(*state), link) || stored;
    }
  }
  if (stored) announce_or_owe(app);
}

void dashboard_loaded(shell::AppHandle app) {
  if (!dashboard_listens(app)) return;
  bool owed = false;
  if (auto callbacks = app.state<PendingDeepLinks>().callbacks().lock()) {
    (*callbacks)->page_loaded();
    owed = (*callbacks)->take_announcement();
  }
  if (owed) announce(app);
}

}  // namespace quorvin::oauth
