#include "app/setup.hpp"

#include "app/page_globals.hpp"
#include "app/web_process_recovery.hpp"
#include "base/url/url.hpp"
#include "config/config.hpp"
#include "desktop_notifications/commands.hpp"
#include "desktop_updates/starts_during_install.hpp"
#include "desktop_updates/updater.hpp"
#include "navigation/navigation_policy.hpp"
#include "oauth/commands.hpp"

namespace quorvin {

std::expected<void, std::string> setup(shell::AppHandle app) {
  if (auto registered = oauth::register_sign_in(app); !registered) {
    return std::unexpected(registered.error());
  }
  if (auto registered = desktop_notifications::register_notifications(app); !registered) {
    return std::unexpected(registered.error());
  }

  // Never ends set-up: without a sound configuration the updater is simply off.
  desktop_updates::register_updates(app);

  auto dashboard = url::parse(config::kDashboardUrl);
  if (!dashboard) return std::unexpected("configured dashboard must be a valid URL");
  // The native features are offered only when the dashboard address is exactly the built-in one.
  const bool exact = dashboard->href() == config::kDashboardUrl;

  shell::WindowOptions options;
  options.label = config::kMainWindow;
  options.url = config::kStartupPageUrl;
  options.title = config::kProductName;
  options.width = 1280;
  options.height = 800;
  options.state_file = "window.ini";
  options.init_scripts = {
      native_features_script("linux", config::kVersion, exact, false, exact),
      startup_global_script(dashboard->href(), config::startup_catalog()),
  };
  options.on_navigation = main_navigation_handler(*dashboard);
  options.on_new_window = main_new_window_handler(*dashboard, app);
  options.on_web_process_ended = main_web_process_handler(app);
  options.fallback_url = config::kStartupPageUrl;
  options.on_fallback_left_in_vain = main_failed_dashboard_handler(app);
  options.on_page_loaded = [weak = app.weak()] {
    if (auto running = weak.lock()) oauth::dashboard_loaded(*running);
  };
  auto window = app.create_window(std::move(options));
  if (!window) return std::unexpected(window.error());
  return {};
}

void on_second_instance(shell::AppHandle app, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/, const std::string& activation_token) {
  // The window is gone while an install holds the exit: a sign-in link is started again after it.
  if (desktop_updates::defer_start_during_install(app, argv)) return;
  auto main = app.window(config::kMainWindow);
  if (!main) return;
  // The one place the window comes forward for a later process, sign-in callback or not. Both
  // requests are made whatever the first one reports; the window is presented once, so that the
  // token is spent on the request that counts.
  main->show();
  main->activate(activation_token);
}

}  // namespace quorvin
