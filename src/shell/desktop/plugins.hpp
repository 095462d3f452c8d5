#pragma once

// The desktop services as window-shell plugins.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/plugin.hpp"
#include "shell/desktop/notification_service.hpp"

namespace quorvin::shell {

// Runs on the main thread in the first process for each later process: its command line
// (program name first), its working directory and the activation token its launch gave it
// (empty without one), for bringing a window forward (Window::activate).
using SecondInstanceCallback = std::function<void(AppHandle app, std::vector<std::string> argv,
                                                  std::string cwd, std::string activation_token)>;

// Claims the application's single-instance name (see SingleInstance). A later process hands its
// command line over and its initialisation reports HandedOver. In the first process every
// hand-over goes to the managed DeepLinks (when the deep-link plugin is registered) and then to
// `callback`.
std::unique_ptr<Plugin> single_instance_plugin(std::string identifier,
                                               SecondInstanceCallback callback);

// Manages a DeepLinks state for `schemes`, with the links of this process's command line as
// its current links.
std::unique_ptr<Plugin> deep_link_plugin(std::vector<std::string> schemes);

// The desktop notification service (freedesktop.org notifications on the session bus), reached
// through the managed DesktopNotifier. Every notification carries `identity`.
std::unique_ptr<Plugin> desktop_notification_plugin(NotificationIdentity identity);

// The opener service (open_with_default_handler). It adds nothing to pages: no script, no
// page command.
std::unique_ptr<Plugin> opener_plugin();

}  // namespace quorvin::shell
