#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/runtime/cancel.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvin::shell {

class AppHandle;

// Decides whether the web view may load `url` in its top-level frame.
using NavigationHandler = std::function<bool(std::string_view url)>;
// Receives a page's request to open a new window; no window is ever created for it. Only
// requests made by a user gesture arrive, at most one per gesture. Returns whether it opened
// something outside the window (the browser): a page load without the user's input gets two.
using NewWindowHandler = std::function<bool(std::string_view url)>;
// Told when the window's web process has ended (it crashed, ran out of memory or was killed);
// the page is gone and the window shows nothing until it loads another.
using WebProcessEndedHandler = std::function<void(std::string_view reason)>;
// Told when a top-level load from the fallback page fails, or its server answers with an error
// (5xx): the fallback page has spent itself on that load and stays as it was. `again` when the
// load before failed in the same way, with no other page shown in between.
using FallbackLeftInVainHandler = std::function<void(bool again)>;
// Told when a top-level load has finished (the page's scripts and its load event have run).
using PageLoadedHandler = std::function<void()>;

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  // The first start's size, held within the monitor's work area like every size.
  int width = 800;
  int height = 600;
  // A file name in the user's state folder for the application ($XDG_STATE_HOME/<identifier>/)
  // where the window keeps its size, maximised state and zoom across starts; empty keeps nothing.
  std::string state_file;
  // Scripts injected at document start into every top-level document, in this order.
  std::vector<std::string> init_scripts;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  WebProcessEndedHandler on_web_process_ended;
  // Shown when a top-level load fails while the window has no page of its own to stay on.
  std::string fallback_url;
  FallbackLeftInVainHandler on_fallback_left_in_vain;
  PageLoadedHandler on_page_loaded;
};

// A top-level window with one web view. Every method must be called on the main thread; after
// the window has been destroyed they do nothing and report false.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
  // Brings the window forward (also out of its minimised state) with the token the desktop gave
  // the launch that asks for it: a Wayland activation token or an X11 startup-notification id.
  // Without a token the desktop may refuse and only mark the window as asking for attention.
  // Ends that launch's startup feedback.
  virtual bool activate(std::string_view activation_token) = 0;
  virtual bool unminimize() = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_alive() const = 0;
  virtual std::string url() const = 0;
  virtual bool navigate(std::string_view url) = 0;
  virtual bool eval(std::string_view script) = 0;
  // Evaluates a script and hands its result, as JSON, to `done` (an error text on failure).
  // Cancelled with the window: `done` then gets "window is gone" and the window is not touched.
  virtual void eval_with_result(
      std::string_view script,
      std::function<void(nlohmann::json result, std::string error)> done) = 0;
  // Runs the body of an async function (it may await) and hands its result to `done`, as
  // eval_with_result does.
  virtual void call_async_function(
      std::string_view body,
      std::function<void(nlohmann::json result, std::string error)> done) = 0;
  virtual bool close() = 0;
  // Owned by the window, made under the application's: cancelled when the window is destroyed
  // or the application tears down. Every evaluation and asynchronous call made for the window
  // passes it, so none completes into a window that has gone.
  virtual CancelToken cancellation() const = 0;
  // Counts the user's real input in the window (pointer buttons, keys), which no page can make
  // up: a handler that lets a page act on the desktop can tell a burst from the user's requests.
  virtual std::uint64_t user_input_count() const { return 0; }
  // Whether a top-level load is under way: its page may not have run its scripts yet.
  virtual bool is_loading() const { return false; }
  virtual GtkWidget* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;
};

}  // namespace quorvin::shell
