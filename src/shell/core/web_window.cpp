#include "shell/core/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <memory>
#include <utility>
#include <vector>

#include "shell/core/app_core.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/context_menu.hpp"
#include "shell/core/downloads.hpp"
#include "shell/core/rendering.hpp"
#include "shell/core/route.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/main_thread.hpp"
#include "shell/web_process/request_guard.hpp"

namespace quorvin::shell {
namespace {

// A decision that fails is refused: nothing loads that the policy did not see through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer self) {
  const bool decided = barrier("the navigation policy", [&] {
    static_cast<WebWindow*>(self)->decide_policy(decision, static_cast<int>(type));
  });
  if (!decided) webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  barrier("the new-window handler",
          [&] { static_cast<WebWindow*>(self)->request_new_window(action); });
  return nullptr;  // no window and no web view is ever made for a page's request
}

// No top-level load leaves the web view's error page behind: not one that fails, nor one that is
// refused or redirected where the policy does not allow.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* uri, GError* error,
                        gpointer self) {
  barrier("the failed-load handler", [&] {
    static_cast<WebWindow*>(self)->failed_load(event == WEBKIT_LOAD_COMMITTED, uri, error);
  });
  return TRUE;
}

gboolean on_tls_failed(WebKitWebView*, const char* uri, GTlsCertificate*, GTlsCertificateFlags,
                       gpointer self) {
  barrier("the TLS-failure handler",
          [&] { static_cast<WebWindow*>(self)->failed_load(false, uri, nullptr); });
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    barrier("the committed-load handler", [&] { static_cast<WebWindow*>(self)->load_committed(); });
  } else if (event == WEBKIT_LOAD_FINISHED) {
    barrier("the finished-load handler", [&] { static_cast<WebWindow*>(self)->load_finished(); });
  }
}

// Every request for a permission is refused: geolocation, camera and microphone, the page's own
// web notifications (the dashboard raises desktop notifications through its command only), and
// whatever else a page may ask for.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// HTTP authentication and client certificates are refused without a dialog: the dashboard signs
// in through the system browser, and another origin's prompt over the dashboard would collect
// what the user types for it. Nothing is sent.
gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->user_input();
  return FALSE;  // the page still gets the event
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer self) {
  barrier("the web process handler",
          [&] { static_cast<WebWindow*>(self)->web_process_ended(static_cast<int>(reason)); });
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer self) {
  const bool edited = barrier("the context menu",
                              [&] { static_cast<WebWindow*>(self)->edit_context_menu(menu, hit); });
  return edited ? FALSE : TRUE;  // a menu that could not be checked is not shown
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification*, gpointer) {
  return TRUE;  // handled: shown nowhere
}

void on_destroy(GtkWidget*, gpointer self) {
  barrier("the window's destroy handler", [&] { static_cast<WebWindow*>(self)->destroyed(); });
}

const char* action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Ctrl-, Shift- and middle-clicks on plain links ask for a new browsing context, as target
// "_blank" does, although the web view reports them as ordinary navigations.
bool opens_new_context(WebKitNavigationAction* action) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return false;
  }
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  return (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 ||
         webkit_navigation_action_get_mouse_button(action) == 2;
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 ||
      icon.width == 0) {
    return nullptr;
  }
  // The pixels are compiled in and live as long as the process: no copy, nothing to free.
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                  icon.height, icon.width * 4, nullptr, nullptr);
}

// GTK writes a window's icons into one X11 property as long as they fit in a request (at most
// 262144 pixels, often a quarter of that) and drops the rest from the first that does not, so the
// icons come at the sizes a desktop shows, smallest first, already scaled.
void set_window_icon(GtkWindow* window, std::span<const Icon> icons) {
  std::vector<GObjectPtr<GdkPixbuf>> pixbufs;
  std::unique_ptr<GList, decltype(&g_list_free)> list(nullptr, g_list_free);
  for (const auto& icon : icons) {
    pixbufs.emplace_back(icon_pixbuf(icon));
    if (pixbufs.back()) list.reset(g_list_append(list.release(), pixbufs.back().get()));
  }
  if (list) gtk_window_set_icon_list(window, list.get());
}

// Schemes whose loads always reach the response decision, where the web view does tell the
// top-level frame's own document apart. Not plain http: a frame of a secure page may not load it
// anyway, and by the time its answer is checked the request, form fields and all, has gone out.
bool answered_by_response(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);  // interned, not to be freed
  if (!scheme) return false;
  const std::string_view name = scheme;
  return name == "https" || name == "data" || name == "blob";
}

// What the web view would save rather than show: an attachment, or content it cannot display.
bool would_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition =
      headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  std::string_view type = disposition ? disposition : "";
  while (type.starts_with(' ') || type.starts_with('\t')) type.remove_prefix(1);
  return type.size() >= 10 && g_ascii_strncasecmp(type.data(), "attachment", 10) == 0;
}

}  // namespace

std::expected<std::shared_ptr<WebWindow>, std::string> WebWindow::create(const AppHandle& app,
                                                                         WindowOptions options) {
  auto window =
      std::make_shared<WebWindow>(Private{}, app.weak(), app.cancellation(), std::move(options));
  if (auto built = window->build(app); !built) return std::unexpected(built.error());
  return window;
}

std::expected<void, std::string> WebWindow::build(const AppHandle& app) {
  AppCore& core = app.core();
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The command bridge comes first, so the window's own scripts can already use it.
  // An application that names no page interface offers its pages no commands.
  const BridgeNames names{core.context.names.page_interface, core.context.names.script_world};
  if (!names.global.empty()) {
    auto bridge = CommandBridge::install(
        content.get(), names, cancellation_.token(),
        [this, alive = cancellation_.token()](std::string_view message, Responder::Send send) {
          if (!alive.cancelled()) receive_call(message, std::move(send));
        });
    if (!bridge) return std::unexpected(bridge.error());
    bridge_ = std::move(*bridge);
  }
  for (const auto& source : options_.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context.get(),
                                       "user-content-manager", content.get(), nullptr));
  if (!view_) return std::unexpected("cannot create the web view");
  choose_rendering_mode(view_);

  signals_.emplace_back(
      view_, g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this));
  signals_.emplace_back(view_, g_signal_connect(view_, "create", G_CALLBACK(on_create), this));
  signals_.emplace_back(view_,
                        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this));
  signals_.emplace_back(view_, g_signal_connect(view_, "load-failed-with-tls-errors",
                                                G_CALLBACK(on_tls_failed), this));
  signals_.emplace_back(view_,
                        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this));
  signals_.emplace_back(view_, g_signal_connect(view_, "permission-request",
                                                G_CALLBACK(on_permission_request), nullptr));
  signals_.emplace_back(
      view_, g_signal_connect(view_, "authenticate", G_CALLBACK(on_authenticate), nullptr));
  signals_.emplace_back(view_, g_signal_connect(view_, "web-process-terminated",
                                                G_CALLBACK(on_web_process_terminated), this));
  signals_.emplace_back(view_,
                        g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this));
  signals_.emplace_back(view_, g_signal_connect(view_, "show-notification",
                                                G_CALLBACK(on_show_notification), nullptr));
  // The first load goes out before the window is put together: it starts the web process, which
  // then starts while the rest is built. Every handler a load reports to is connected already.
  webkit_web_view_load_uri(view_, options_.url.c_str());

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  keys_ = std::make_unique<WindowKeys>(
      GTK_WINDOW(window_), view_,
      WindowKeysOptions{.admits = options_.on_navigation,
                        .quit =
                            [weak = app_] {
                              if (auto alive = weak.lock()) alive->core().end_as_user(*alive);
                            },
                        .developer_tools = core.context.developer_tools});
  // Its destroy handler before the window's own, after which this object may go.
  state_ =
      WindowState::restore(GTK_WINDOW(window_), view_,
                           window_state_file(core.context.config.identifier, options_.state_file),
                           {options_.width, options_.height});
  zoom_ = std::make_unique<ZoomControls>(GTK_WINDOW(window_), view_);

  for (const char* input : {"button-press-event", "key-press-event"}) {
    signals_.emplace_back(view_, g_signal_connect(view_, input, G_CALLBACK(on_user_input), this));
  }
  signals_.emplace_back(window_,
                        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this));

  set_window_icon(GTK_WINDOW(window_), core.context.window_icons);
  gtk_widget_show_all(window_);
  return {};
}

// Dropped by the application, so nothing is reported back: the signals go first. What is in
// flight for the window is cancelled before its web view goes.
WebWindow::~WebWindow() {
  cancellation_.cancel();
  signals_.clear();
  keys_.reset();
  bridge_.reset();
  if (window_) gtk_widget_destroy(window_);
}

bool WebWindow::decide_policy(WebKitPolicyDecision* decision, int type) {
  switch (static_cast<WebKitPolicyDecisionType>(type)) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return decide_navigation(decision);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      request_new_window(webkit_navigation_policy_decision_get_navigation_action(navigation));
      webkit_policy_decision_ignore(decision);
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return decide_response(decision);
  }
  return false;
}

// The web view asks here for top-level and nested frames alike, without saying which. Addresses
// the policy admits go ahead. Other https, data and blob addresses may be a nested frame loading
// what its page loads: they go ahead to the response, where decide_response refuses them for the
// top-level frame (the web process has already kept the top-level frame's request for another
// origin from being sent). Everything else (plain http, about:, file:, mailto:, custom schemes)
// is refused here; a frame's first document is about:blank anyway.
bool WebWindow::decide_navigation(WebKitPolicyDecision* decision) {
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (opens_new_context(action)) {
    request_new_window(action);
    webkit_policy_decision_ignore(decision);
    return true;
  }
  const char* uri = action_uri(action);
  const bool allowed = options_.on_navigation && options_.on_navigation(uri);
  if (!allowed) note_plain_link_click(action, uri);
  if (allowed || answered_by_response(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return true;
}

bool WebWindow::decide_response(WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
    // A nested frame never downloads: what it cannot show it does not get.
    if (!would_download(response)) return false;
    webkit_policy_decision_ignore(decision);
    return true;
  }
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
  if (!uri || !admits(uri)) {
    webkit_policy_decision_ignore(decision);
    if (uri) send_refused_link_click(uri);
  } else if (answer && webkit_uri_response_get_status_code(answer) >= 500 && shows_fallback()) {
    // The server is not there after all: the fallback page gets to say so.
    webkit_policy_decision_ignore(decision);
    fallback_left_in_vain();
  } else if (would_download(response)) {
    // Becomes a download, which the user's own input must have asked for (download_started).
    webkit_policy_decision_download(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return true;
}

bool WebWindow::admits(std::string_view url) const {
  return options_.on_navigation && options_.on_navigation(url);
}

// The web view's error page never shows: the window keeps the page it showed, or, without one,
// shows its fallback. The fallback page itself is not kept as it is: it started the load and has
// nothing more to do, so its handler is told. A load that was merely cancelled (refused by the
// policy, replaced by another) leaves nothing to do.
void WebWindow::failed_load(bool committed, const char* uri, const GError* error) {
  const bool cancelled =
      error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(error, WEBKIT_POLICY_ERROR,
                                WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
  if (!committed && uri) send_refused_link_click(uri);
  const std::string& fallback = options_.fallback_url;
  const bool loads_fallback = uri && std::string_view(uri).starts_with(fallback);
  if (has_page_ && !committed && !cancelled && !loads_fallback && shows_fallback()) {
    return fallback_left_in_vain();
  }
  if ((has_page_ && !committed) || (cancelled && has_page_)) return;
  if (fallback.empty() || !view_ || (uri && fallback == uri)) return;
  has_page_ = false;
  webkit_web_view_load_uri(view_, fallback.c_str());
}

void WebWindow::load_committed() {
  clicked_link_.clear();
  has_page_ = true;
  new_windows_without_input_ = 0;
  committed_url_ = url();
  if (!shows_fallback()) fallback_failures_ = 0;
}

void WebWindow::load_finished() {
  if (options_.on_page_loaded) options_.on_page_loaded();
}

bool WebWindow::is_loading() const {
  require_main_thread("Window::is_loading");
  return view_ && webkit_web_view_is_loading(view_);
}

// The fallback page is shown, whatever its fragment.
bool WebWindow::shows_fallback() const {
  const std::string& fallback = options_.fallback_url;
  if (fallback.empty() || !committed_url_.starts_with(fallback)) return false;
  return committed_url_.size() == fallback.size() || committed_url_[fallback.size()] == '#';
}

// A fallback page that has started a load (of a page it found ready) keeps nothing to show
// when the load fails: the handler brings it back.
void WebWindow::fallback_left_in_vain() {
  const bool again = fallback_failures_++ > 0;
  if (options_.on_fallback_left_in_vain) options_.on_fallback_left_in_vain(again);
}

void WebWindow::user_input() {
  ++input_serial_;
  last_input_us_ = g_get_monotonic_time();
}

// How long after the user's own input a download it asked for may start: as long as browsers
// keep a user activation, so that an export the service takes a few seconds to make still asks.
constexpr std::int64_t kInputWindowUs = 5 * G_USEC_PER_SEC;
// Without new input (a gesture the web view saw but no real input did, e.g. from the shell's
// own scripts), a new window needs this long without any request before it: a burst of
// requests, however slowly the page gets through it, opens nothing more.
constexpr std::int64_t kNewWindowSpacingUs = G_USEC_PER_SEC / 4;
// And a page gets this many such windows per load; after them only the user's input opens one.
constexpr int kMaxNewWindowsWithoutInput = 2;

bool WebWindow::recent_user_input() const {
  return input_serial_ > 0 && g_get_monotonic_time() - last_input_us_ < kInputWindowUs;
}

// One gesture, one new window: a click whose handler opens two hundred gets the first. A request
// for an address outside the window's policy (one the browser would get) also counts against
// what the page load may open without input.
WebWindow::Gesture WebWindow::take_gesture(bool outside) {
  const std::int64_t now = g_get_monotonic_time();
  const bool fresh_input = input_serial_ != spent_serial_;
  const bool quiet = now - last_new_window_request_us_ >= kNewWindowSpacingUs;
  last_new_window_request_us_ = now;
  const bool spent = outside && new_windows_without_input_ >= kMaxNewWindowsWithoutInput;
  if (!fresh_input && (!quiet || spent)) return Gesture::Refused;
  spent_serial_ = input_serial_;
  return fresh_input ? Gesture::UserInput : Gesture::WithoutInput;
}

void WebWindow::request_new_window(WebKitNavigationAction* action) {
  if (!action || !webkit_navigation_action_is_user_gesture(action)) return;
  open_new_window(action_uri(action));
}

void WebWindow::open_new_window(std::string_view url) {
  if (!options_.on_new_window) return;
  const Gesture gesture = take_gesture(!admits(url));
  if (gesture == Gesture::Refused) return;
  if (options_.on_new_window(url) && gesture == Gesture::WithoutInput) {
    ++new_windows_without_input_;
  }
}

// Only the user's own click counts, with fresh input that no new window has spent: a link that a
// script clicks, or a navigation a script makes, stays refused. Whether the top-level frame is the
// one navigating is known only once its load is refused (a nested frame may go there).
void WebWindow::note_plain_link_click(WebKitNavigationAction* action, std::string_view url) {
  constexpr guint kAnyModifier =
      GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK;
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      !webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_mouse_button(action) != 1 ||
      (webkit_navigation_action_get_modifiers(action) & kAnyModifier) != 0 ||
      !url.starts_with("https:") || !recent_user_input() || input_serial_ == spent_serial_) {
    return;
  }
  clicked_link_ = url;
  clicked_link_serial_ = input_serial_;
  clicked_link_us_ = g_get_monotonic_time();
}

// The top-level frame's load was refused: a link the user just clicked opens elsewhere, once.
void WebWindow::send_refused_link_click(std::string_view uri) {
  // The web process turns a refused top-level request into one for an address nothing serves.
  if (uri != clicked_link_ && !uri.starts_with(kRefusedRequestUri)) return;
  const std::string link = std::exchange(clicked_link_, {});
  if (link.empty() || !options_.on_new_window || spent_serial_ == clicked_link_serial_ ||
      g_get_monotonic_time() - clicked_link_us_ >= kInputWindowUs) {
    return;
  }
  spent_serial_ = clicked_link_serial_;
  options_.on_new_window(link);
}

void WebWindow::download_started(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string_view address = uri ? uri : "";
  // A blob's address names the origin that made it.
  if (address.starts_with("blob:")) address.remove_prefix(5);
  // One input, one download: a page that starts them in a stream gets the first after a click.
  if (!recent_user_input() || input_serial_ == download_serial_ || !admits(address)) {
    webkit_download_cancel(download);
    return;
  }
  download_serial_ = input_serial_;
  ask_where_to_save(download);
}

void WebWindow::web_process_ended(int reason) {
  has_page_ = false;
  if (!options_.on_web_process_ended) return;
  switch (static_cast<WebKitWebProcessTerminationReason>(reason)) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return options_.on_web_process_ended("it crashed");
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return options_.on_web_process_ended("it ran out of memory");
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return options_.on_web_process_ended("it was ended");
  }
  options_.on_web_process_ended("it ended");
}

void WebWindow::edit_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  keep_safe_context_menu_items(menu);
  const char* link = hit && webkit_hit_test_result_context_is_link(hit)
                         ? webkit_hit_test_result_get_link_uri(hit)
                         : nullptr;
  if (!link || admits(link) || !options_.on_new_window) return;
  // Choosing the item is the user's gesture: the link goes where a new-window request goes.
  add_context_menu_action(menu, "Open Link in Browser",
                          [this, alive = cancellation_.token(), url = std::string(link)] {
                            if (!alive.cancelled()) open_new_window(url);
                          });
}

void WebWindow::destroyed() {
  // Before the web view is destroyed with the window, which completes what it still runs.
  cancellation_.cancel();
  window_ = nullptr;
  view_ = nullptr;
  signals_.clear();
  keys_.reset();
  bridge_.reset();
  auto app = app_.lock();
  if (!app) return;
  // The application may drop its reference to this window, the last one: nothing here touches
  // `this` after it has been told.
  const std::string label = options_.label;
  app->core().window_destroyed(*app, label);
}

void WebWindow::receive_call(std::string_view message, Responder::Send send) {
  // Dropping `send` answers a page that has gone with nothing.
  if (cancellation_.cancelled() || !view_) return;
  auto app = app_.lock();
  if (!app) return;
  // The call holds the window through the application, which owns it, for as long as the call
  // is routed; a window the application does not know of calls without one.
  std::shared_ptr<Window> window = app->window(options_.label);
  if (window.get() != this) window = nullptr;
  const std::string current = url();
  const Caller caller{options_.label, options_.label, current};
  AppCore& core = app->core();
  route_message(message, core.context.permissions, core.dispatcher,
                CallSite{*app, std::move(window), caller}, std::move(send));
}

bool WebWindow::show() {
  require_main_thread("Window::show");
  if (!window_) return false;
  gtk_widget_show(window_);
  return true;
}

bool WebWindow::set_focus() {
  require_main_thread("Window::set_focus");
  if (!window_) return false;
  gtk_window_present(GTK_WINDOW(window_));
  return true;
}

bool WebWindow::activate(std::string_view activation_token) {
  require_main_thread("Window::activate");
  if (!window_) return false;
  if (activation_token.empty()) return set_focus();
  const std::string token(activation_token);
  // GDK spends the display's startup id on the next present: on Wayland as the xdg-activation
  // token, on X11 as the launch's timestamp (the part after "_TIME").
  GdkDisplay* display = gtk_widget_get_display(window_);
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_startup_notification_id(display, token.c_str());
#endif
  gtk_window_present(GTK_WINDOW(window_));
  gdk_display_notify_startup_complete(display, token.c_str());
  return true;
}

bool WebWindow::unminimize() {
  require_main_thread("Window::unminimize");
  if (!window_) return false;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return true;
}

bool WebWindow::is_focused() const {
  require_main_thread("Window::is_focused");
  return window_ && (gtk_window_is_active(GTK_WINDOW(window_)) ||
                     gtk_window_has_toplevel_focus(GTK_WINDOW(window_)));
}

std::string WebWindow::url() const {
  require_main_thread("Window::url");
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

bool WebWindow::navigate(std::string_view url) {
  require_main_thread("Window::navigate");
  if (!view_) return false;
  webkit_web_view_load_uri(view_, std::string(url).c_str());
  return true;
}

bool WebWindow::eval(std::string_view script) {
  require_main_thread("Window::eval");
  if (!view_) return false;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, cancellation_.token().cancellable(),
                                      nullptr, nullptr);
  return true;
}

namespace {

using EvalDone = std::function<void(nlohmann::json, std::string)>;

constexpr char kWindowGone[] = "window is gone";

// Runs from the web view's task, which keeps the view alive; the window itself may be gone.
void deliver_evaluation(JSCValue* result, GError* failure, EvalDone& done) {
  GObjectPtr<JSCValue> value(result);
  g_autoptr(GError) error = failure;
  // The window's cancellation: expected, not a failure to report.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    done(nullptr, kWindowGone);
    return;
  }
  if (!value) {
    done(nullptr, error ? error->message : "evaluation failed");
    return;
  }
  GCharPtr text(jsc_value_to_json(value.get(), 0));
  nlohmann::json json = text ? nlohmann::json::parse(text.get(), nullptr, false) : nullptr;
  done(json.is_discarded() ? nlohmann::json() : std::move(json), "");
}

void finish_evaluation(JSCValue* value, GError* error, std::unique_ptr<EvalDone> owned) {
  barrier("a script evaluation's completion", [&] { deliver_evaluation(value, error, *owned); });
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  finish_evaluation(value, error, std::unique_ptr<EvalDone>(static_cast<EvalDone*>(data)));
}

void on_called(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  finish_evaluation(value, error, std::unique_ptr<EvalDone>(static_cast<EvalDone*>(data)));
}

}  // namespace

void WebWindow::eval_with_result(std::string_view script, EvalDone done) {
  require_main_thread("Window::eval_with_result");
  if (!view_) {
    done(nullptr, kWindowGone);
    return;
  }
  auto heap = std::make_unique<EvalDone>(std::move(done));
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, cancellation_.token().cancellable(),
                                      on_evaluated, heap.release());
}

void WebWindow::call_async_function(std::string_view body, EvalDone done) {
  require_main_thread("Window::call_async_function");
  if (!view_) {
    done(nullptr, kWindowGone);
    return;
  }
  auto heap = std::make_unique<EvalDone>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
      cancellation_.token().cancellable(), on_called, heap.release());
}

bool WebWindow::close() {
  require_main_thread("Window::close");
  if (!window_) return false;
  gtk_widget_destroy(window_);
  return true;
}

}  // namespace quorvin::shell
