#pragma once

// The three notification commands, as the command dispatcher calls them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_notifications/desktop_notifications.hpp"
#include "shell/core/window.hpp"

namespace quorvin::desktop_notifications {

inline constexpr std::string_view kQueueUnavailable = "Notification queue unavailable";

// A clicked notification that waits for the page: its id and its dashboard route.
struct OpenedNotification {
  std::int32_t id = 0;
  std::string path;
};

std::expected<void, std::string> show_desktop_notification(shell::Window& webview,
                                                           DesktopNotifications& state,
                                                           const std::string& binding,
                                                           const std::string& message_id,
                                                           const std::string& path);

std::expected<std::optional<OpenedNotification>, std::string> read_desktop_notification(
    shell::Window& webview, DesktopNotifications& state, const std::string& binding);

std::expected<void, std::string> ack_desktop_notification(shell::Window& webview,
                                                          DesktopNotifications& state,
                                                          const std::string& binding,
                                                          std::int32_t id);

}  // namespace quorvin::desktop_notifications
