#include "desktop_notifications/commands.hpp"

namespace quorvin::desktop_notifications {

// The notification store does not exist yet: every command answers that its queue is unavailable.

std::expected<void, std::string> show_desktop_notification(shell::Window&, DesktopNotifications&,
                                                           const std::string&, const std::string&,
                                                           const std::string&) {
  return std::unexpected(std::string(kQueueUnavailable));
}

std::expected<std::optional<OpenedNotification>, std::string> read_desktop_notification(
    shell::Window&, DesktopNotifications&, const std::string&) {
  return std::unexpected(std::string(kQueueUnavailable));
}

std::expected<void, std::string> ack_desktop_notification(shell::Window&, DesktopNotifications&,
                                                          const std::string&, std::int32_t) {
  return std::unexpected(std::string(kQueueUnavailable));
}

}  // namespace quorvin::desktop_notifications
