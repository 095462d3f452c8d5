#include "app/run.hpp"

#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/commands.hpp"
#include "app/context_thread.hpp"
#include "app/setup.hpp"
#include "config/config.hpp"
#include "desktop_notifications/commands.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "desktop_updates/install_at_exit.hpp"
#include "desktop_updates/starts_during_install.hpp"
#include "oauth/pending_deep_links.hpp"
#include "shell/core/rendering.hpp"
#include "shell/desktop/color_scheme.hpp"
#include "shell/desktop/plugins.hpp"
#include "shell/layout/private_dir.hpp"

namespace quorvin {
namespace {

constexpr int kFatalStatus = 101;

int fatal(const std::string& error) {
  std::fprintf(stderr, "failed to run the Quorvin desktop shell: %s\n", error.c_str());
  return kFatalStatus;
}

// The installed icon's file (the hicolor theme's 128-pixel one) as a file:// URI; empty where
// the program is not installed (the build tree).
std::string installed_icon_uri() {
  const auto data = shell::installed_data_dir();
  if (data.empty()) return {};
  const auto icon =
      data / "icons" / "hicolor" / "128x128" / "apps" / (std::string(config::kIconName) + ".png");
  std::error_code error;
  if (!std::filesystem::is_regular_file(icon, error)) return {};
  g_autofree char* uri = g_filename_to_uri(icon.c_str(), nullptr, nullptr);
  return uri ? uri : "";
}

}  // namespace

shell::Builder assemble(base::Clock clock) {
  shell::Builder builder;
  builder.plugin(
      shell::single_instance_plugin(std::string(config::kIdentifier), on_second_instance));
  builder.plugin(
      shell::desktop_notification_plugin({.app_name = std::string(config::kProductName),
                                          .desktop_entry = std::string(config::kDesktopEntry),
                                          .default_action_label = "Open",
                                          .app_icon = std::string(config::kIconName),
                                          .image_path = installed_icon_uri()}));
  builder.manage(desktop_notifications::DesktopNotifications(clock));
  builder.manage(desktop_notifications::WaitingNotifications());
  builder.plugin(shell::deep_link_plugin({std::string(config::kDeepLinkScheme)}));
  builder.plugin(shell::opener_plugin());
  builder.plugin(shell::color_scheme_plugin());
  builder.manage(oauth::PendingDeepLinks(std::move(clock)));
  builder.invoke_handler(dispatch_command);
  builder.setup(setup);
  return builder;
}

void on_run_event(shell::AppHandle app, shell::RunEvent& event) {
  desktop_updates::on_app_event(app, event);
}

// Returns the exit status once the application has torn down: every service has ended and the
// single-instance service has sent its last answer.
int run() {
  // Before anything that takes time (the context's thread, the display): the session may end
  // the shell at any moment of its start.
  shell::watch_exit_signals();
  shell::prepare_rendering();
  auto builder = assemble();
  auto context = build_on_context_thread(config::build_context);
  if (!context) {
    shell::log_cause("context construction", context.error());
    if (context.error().code == ContextThreadError::CannotStart) {
      return fatal(context.error().message);
    }
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return kFatalStatus;
  }
  auto app = std::move(builder).build(std::move(*context));
  if (!app) return fatal(app.error());
  auto code = app->run(on_run_event);
  if (!code) return fatal(code.error());
  // Torn down: the single-instance name is free for the starts that came during an install.
  desktop_updates::start_deferred(app->handle());
  return *code;
}

}  // namespace quorvin
