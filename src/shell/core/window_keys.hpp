#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/core/find_bar.hpp"
#include "shell/foundation/gobject.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkEventKey GdkEventKey;
typedef struct _GdkEventButton GdkEventButton;
typedef struct _GdkEventWindowState GdkEventWindowState;

namespace quorvin::shell {

// What a key asks of the window, as in browser windows.
enum class WindowCommand {
  kNone,
  kReload,
  kReloadBypassingCache,
  kBack,
  kForward,
  kToggleFullscreen,
  kEscape,  // leaves full screen, or closes the find bar
  kQuit,
  kCloseWindow,
  kPrint,
  kShowShortcuts,
  kFind,
  kFindNext,
  kFindPrevious,
  kInspector,
};

// The command for a key (a GDK key value and the event's modifier state). The inspector's keys
// mean something only with `developer_tools`.
WindowCommand window_command(unsigned keyval, unsigned modifiers, bool developer_tools);

// Quit, close, back and forward are the window's own: the page never gets those keys. Every
// other key goes to the page first, and the window acts only on those the page leaves alone.
bool comes_before_page(WindowCommand command);

struct WindowKeysOptions {
  // Whether the window may show this address: back and forward go only where it may.
  std::function<bool(std::string_view url)> admits;
  // Ends the application as closing its last window does. Called from an idle, never from
  // within the key's own handler.
  std::function<void()> quit;
  bool developer_tools = false;
};

// The window's keys, its back and forward mouse buttons, full screen and its find bar. Puts
// the find bar above the view in a vertical box, the window's child. Main thread; made after
// the window and the view, dropped before them or after GTK destroyed them.
class WindowKeys {
 public:
  WindowKeys(GtkWindow* window, WebKitWebView* view, WindowKeysOptions options);
  WindowKeys(const WindowKeys&) = delete;
  WindowKeys& operator=(const WindowKeys&) = delete;

  // Signal entry points: true when the event was the window's.
  bool key_before_page(const GdkEventKey* event);
  bool key_after_page(const GdkEventKey* event);
  bool button(const GdkEventButton* event);

 private:
  void run(WindowCommand command);
  void go(int steps);
  void show_shortcuts();
  bool fullscreen() const;

  GtkWindow* window_;
  WebKitWebView* view_;
  WindowKeysOptions options_;
  FindBar find_;
  std::vector<ScopedSignal> signals_;
};

}  // namespace quorvin::shell
