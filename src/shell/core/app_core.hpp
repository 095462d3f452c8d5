#pragma once

// The state behind App and AppHandle. Internal to the window shell.

#include <glib.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/context.hpp"
#include "shell/core/gobject.hpp"
#include "shell/core/managed_state.hpp"
#include "shell/core/plugin.hpp"
#include "shell/core/run_event.hpp"
#include "shell/core/window.hpp"
#include "shell/ipc/command.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvin::shell {

class AppHandle;

struct AppCore : std::enable_shared_from_this<AppCore> {
  Context context;
  std::unique_ptr<ManagedState> states;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::function<std::expected<void, std::string>(AppHandle)> setup;
  std::function<void(AppHandle, RunEvent&)> on_event;
  CommandDispatcher dispatcher;

  GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  GMainLoop* loop = nullptr;
  GThread* main_thread = nullptr;
  bool handed_over = false;
  bool exiting = false;
  int exit_code = 0;
  std::optional<std::string> fatal_error;

  ~AppCore();
  bool on_main_thread() const { return g_thread_self() == main_thread; }
  void deliver(AppHandle app, RunEvent& event);
  void request_exit(AppHandle app, std::optional<int> code);
  void window_destroyed(AppHandle app, const std::string& label);
};

}  // namespace quorvin::shell
