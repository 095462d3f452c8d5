#pragma once

// The state behind App and AppHandle. Internal to the window shell.

#include <glib.h>

#include <gio/gio.h>
#include <expected>
#include <functional>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/command.hpp"
#include "shell/core/context.hpp"
#include "shell/core/managed_state.hpp"
#include "shell/core/plugin.hpp"
#include "shell/core/run_event.hpp"
#include "shell/core/window.hpp"
#include "shell/foundation/gobject.hpp"
#include "shell/runtime/runtime.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvin::shell {

class AppHandle;

struct AppCore {
  // The root of every cancellation: cancelled first at teardown. The runtime, each window and the
  // desktop services own sources made under it. Declared first, so it outlives them all.
  CancelSource cancellation;
  Context context;
  std::unique_ptr<ManagedState> states;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::function<std::expected<void, std::string>(AppHandle)> setup;
  std::function<void(AppHandle, RunEvent&)> on_event;
  CommandDispatcher dispatcher;

  GObjectPtr<WebKitWebContext> web_context;
  // Declared after the context: disconnected first, so the context, which the web views keep
  // alive, never calls into a core that is gone.
  ScopedSignal download_started;
  std::unique_ptr<Runtime> runtime;  // made when first asked for, on the main thread
  GMainLoop* loop = nullptr;
  GThread* main_thread = nullptr;
  bool handed_over = false;
  bool exiting = false;
  int exit_code = 0;
  std::optional<std::string> fatal_error;

  // Tears GTK down: the last handle is dropped on the main thread.
  ~AppCore();
  bool on_main_thread() const { return g_thread_self() == main_thread; }
  void deliver(AppHandle app, RunEvent& event);
  void request_exit(AppHandle app, std::optional<int> code);
  // Ends the application as the user would: every window closes, then the exit is requested
  // without a code. Main thread.
  void end_as_user(AppHandle app);
  void window_destroyed(AppHandle app, const std::string& label);
  // Ends what the application started, in this order: pending calls are cancelled, windows
  // closed, services destroyed in reverse registration order. Main thread.
  void tear_down();

  // The window registry: written on the main thread, read from any.
  std::shared_ptr<Window> find_window(std::string_view label) const;
  std::shared_ptr<Window> find_window_of(const WebKitWebView* view) const;
  bool add_window(std::shared_ptr<Window> window);
  std::size_t forget_window(const std::string& label);
  std::map<std::string, std::shared_ptr<Window>, std::less<>> take_windows();

 private:
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
};

}  // namespace quorvin::shell
