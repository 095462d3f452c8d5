#pragma once

// The three notification commands as the command dispatcher calls them, and the handling of a
// click on a notification.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/guarded.hpp"
#include "base/url/url.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "shell/core/app.hpp"
#include "shell/core/command.hpp"
#include "shell/core/window.hpp"

namespace quorvin::desktop_notifications {

inline constexpr std::string_view kInvalidNotification = "Invalid desktop notification";
inline constexpr std::string_view kQueueUnavailable = "Notification queue unavailable";
inline constexpr std::string_view kCouldNotShow = "Could not show desktop notification";
inline constexpr std::string_view kClickedEventScript =
    "window.dispatchEvent(new Event('quorvin:desktop-notification'));";

// A show beyond the per-second bound, waiting its turn: the call, and the window that made it.
struct WaitingShow {
  std::string window_label;
  std::string binding;
  std::string message_id;
  std::string path;
  shell::Responder responder;
};

// The shows waiting their turn, first come first shown, and whether a turn is scheduled.
struct WaitingShows {
  std::deque<WaitingShow> queue;
  bool scheduled = false;
};

// Managed beside DesktopNotifications; its lock and the store's are never held together.
class WaitingNotifications {
 public:
  base::Guarded<WaitingShows>& shows() { return shows_; }

 private:
  base::Guarded<WaitingShows> shows_;
};

// A clicked notification that waits for the page: its id and its dashboard route.
struct OpenedNotification {
  std::int32_t id = 0;
  std::string path;
};

// Only the dashboard, in the main window, may use the notification commands: judged by the
// address the window shows now or, for a call, the calling page's address.
bool permitted(const shell::Window& webview);
bool permitted(const shell::Window& webview, const std::optional<url::Url>& page);

// Raises a desktop notification for a message while the main window is not focused, unless it
// was raised already. Answers through `responder` once the notification service has answered.
// Beyond kMaxShownPerSecond a show waits its turn (WaitingNotifications), in order; it ends as a
// focused show does when its window has the focus by then.
void show_desktop_notification(shell::AppHandle app, shell::Window& webview,
                               const std::optional<url::Url>& page, DesktopNotifications& state,
                               const std::string& binding, const std::string& message_id,
                               const std::string& path, shell::Responder responder);

std::expected<std::optional<OpenedNotification>, std::string> read_desktop_notification(
    shell::Window& webview, const std::optional<url::Url>& page, DesktopNotifications& state,
    const std::string& binding);

std::expected<void, std::string> ack_desktop_notification(shell::Window& webview,
                                                          const std::optional<url::Url>& page,
                                                          DesktopNotifications& state,
                                                          const std::string& binding,
                                                          std::int32_t id);

// Installs the click handler with the desktop notification service.
std::expected<void, std::string> register_notifications(shell::AppHandle app);

// A click on the notification with this id: flags it for the page and, when the main window
// shows the dashboard, brings the window forward (with the server's activation token for the
// click, when it sent one) and tells the page. Any thread.
void open_notification(shell::AppHandle app, std::uint32_t id, std::string activation_token = {});

}  // namespace quorvin::desktop_notifications
