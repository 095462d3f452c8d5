#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shell/core/app.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/command.hpp"
#include "shell/core/window.hpp"
#include "shell/core/window_keys.hpp"
#include "shell/core/window_state.hpp"
#include "shell/core/zoom.hpp"
#include "shell/foundation/gobject.hpp"

typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _WebKitHitTestResult WebKitHitTestResult;

namespace quorvin::shell {

struct AppCore;

// A GtkWindow holding one WebKitWebView, with the window's navigation and new-window policy.
// The application owns it. Callbacks that can outlive it hold its cancellation's token and use
// `this` only while that is not cancelled; a command's call finds it through the application by
// its label.
class WebWindow final : public Window {
 public:
  static std::expected<std::shared_ptr<WebWindow>, std::string> create(const AppHandle& app,
                                                                       WindowOptions options);
  ~WebWindow() override;

  const std::string& label() const override { return options_.label; }
  bool show() override;
  bool set_focus() override;
  bool activate(std::string_view activation_token) override;
  bool unminimize() override;
  bool is_focused() const override;
  bool is_alive() const override { return window_ != nullptr; }
  std::string url() const override;
  bool navigate(std::string_view url) override;
  bool eval(std::string_view script) override;
  void eval_with_result(std::string_view script,
                        std::function<void(nlohmann::json, std::string)> done) override;
  void call_async_function(std::string_view body,
                           std::function<void(nlohmann::json, std::string)> done) override;
  bool close() override;
  CancelToken cancellation() const override { return cancellation_.token(); }
  std::uint64_t user_input_count() const override { return input_serial_; }
  bool is_loading() const override;
  GtkWidget* gtk_window() const override { return window_; }
  WebKitWebView* web_view() const override { return view_; }

  // Signal entry points (called from C callbacks).
  bool decide_policy(WebKitPolicyDecision* decision, int type);
  void request_new_window(WebKitNavigationAction* action);
  void failed_load(bool committed, const char* uri, const GError* error);
  void load_committed();
  void load_finished();
  void user_input();
  void web_process_ended(int reason);
  void edit_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit);
  // GTK destroyed the window: its work is cancelled and the application forgets it, which may
  // destroy this object.
  void destroyed();
  // A download this window's page started: cancelled unless the user's own input in this window
  // just asked for it, no other download took that input, and it comes from a page the window
  // may show; otherwise the user chooses where it goes.
  void download_started(WebKitDownload* download);
  // A message from the window's command bridge.
  void receive_call(std::string_view message, Responder::Send send);

  struct Private {};
  WebWindow(Private, WeakAppHandle app, const CancelToken& app_cancellation, WindowOptions options)
      : cancellation_(app_cancellation), app_(std::move(app)), options_(std::move(options)) {}

 private:
  std::expected<void, std::string> build(const AppHandle& app);
  bool decide_navigation(WebKitPolicyDecision* decision);
  bool decide_response(WebKitPolicyDecision* decision);
  bool admits(std::string_view url) const;
  bool recent_user_input() const;
  enum class Gesture { Refused, UserInput, WithoutInput };
  Gesture take_gesture(bool outside);
  bool shows_fallback() const;
  void fallback_left_in_vain();
  void open_new_window(std::string_view url);
  void note_plain_link_click(WebKitNavigationAction* action, std::string_view url);
  void send_refused_link_click(std::string_view uri);

  // Made under the application's; cancelled by this window when GTK destroys it (destroyed())
  // or, at the latest, when the window object goes.
  CancelSource cancellation_;
  WeakAppHandle app_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;
  std::vector<ScopedSignal> signals_;
  std::unique_ptr<CommandBridge> bridge_;
  std::unique_ptr<WindowState> state_;  // null unless the window keeps its state
  std::unique_ptr<ZoomControls> zoom_;
  bool has_page_ = false;  // a page of its own has been shown, to stay on when a load fails
  std::string committed_url_;
  // Loads from the fallback page that failed since another page was last shown.
  int fallback_failures_ = 0;
  // Real input (pointer buttons, keys) in the window, which no page can make up, the gestures
  // spent on the last new window and on the last download, when a page last asked for a new
  // window, and how many it has opened since it loaded without new input.
  std::uint64_t input_serial_ = 0;
  std::int64_t last_input_us_ = 0;
  std::uint64_t spent_serial_ = 0;
  std::uint64_t download_serial_ = 0;
  std::int64_t last_new_window_request_us_ = 0;
  // A plain click on a link to an https address the window does not show: when the top-level
  // frame's load of it is refused, the link goes where a new-window request goes.
  std::string clicked_link_;
  std::uint64_t clicked_link_serial_ = 0;
  std::int64_t clicked_link_us_ = 0;
  std::unique_ptr<WindowKeys> keys_;
  int new_windows_without_input_ = 0;
};

}  // namespace quorvin::shell
