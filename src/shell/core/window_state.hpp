#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/core/saved_window.hpp"
#include "shell/foundation/gobject.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvin::shell {

// The key file in the user's state folder ($XDG_STATE_HOME/<identifier>/<name>) where a window
// keeps its state; empty when `name` is empty or names anything but a plain file there.
std::filesystem::path window_state_file(std::string_view identifier, std::string_view name);

// Keeps a window's size, maximised state and zoom across starts, as browsers do: restored before
// the window is first shown, saved shortly after they last changed (a resize is a stream of
// events, not one) and when the window goes. The size kept is the one the window has when it is
// neither maximised, tiled nor fullscreen, so that unmaximising after a restart gives it back.
// Main thread only.
class WindowState {
 public:
  // Gives the window, not shown yet, its size (the saved one or `preferred`, held within the
  // monitor's work area), maximised state and its view's zoom. With an empty `file` nothing is
  // read or kept, and the result is null.
  static std::unique_ptr<WindowState> restore(GtkWindow* window, WebKitWebView* view,
                                              const std::filesystem::path& file,
                                              WindowSize preferred);
  WindowState(GtkWindow* window, WebKitWebView* view, std::filesystem::path file,
              SavedWindow saved);
  ~WindowState();  // writes a change still waiting for its timer
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  // Signal entry points (called from C callbacks).
  void changed();
  void resized();
  void zoomed();
  void window_state_changed(unsigned new_state);
  void timer_fired();
  void window_destroyed();

 private:
  void save();

  // Null once destroyed. By then GTK has hidden the window, and it reports its default size, so
  // the size is taken as it changes, not at the end.
  GtkWindow* window_;
  WebKitWebView* view_;
  std::filesystem::path file_;
  SavedWindow current_;
  std::optional<SavedWindow> written_;  // none yet: the first save writes, whatever the file held
  bool size_held_ = false;  // maximised, tiled or fullscreen: the size is not the window's own
  unsigned timer_ = 0;      // set while a change waits to be written
  std::vector<ScopedSignal> signals_;
};

}  // namespace quorvin::shell
