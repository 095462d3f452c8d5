#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/core/run_event.hpp"

namespace quorvin::shell {

class AppHandle;

enum class PluginStart {
  Continue,    // go on with the next service
  HandedOver,  // another process serves this user: end this one now with status 0
};

// A service of the window shell. Services initialise in registration order when the
// application is built, before GTK has opened the display.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<PluginStart, std::string> initialize(AppHandle app) = 0;
  // Once every service has initialised and GTK has opened the display, before the set-up step
  // opens a window: what needs GTK (its settings, say) starts here.
  virtual void display_opened(AppHandle app);
  virtual void on_event(AppHandle app, RunEvent& event);
};

}  // namespace quorvin::shell
