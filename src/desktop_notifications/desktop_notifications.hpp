#pragma once

namespace quorvin::desktop_notifications {

// The notifications raised for the dashboard.
class DesktopNotifications {};

}  // namespace quorvin::desktop_notifications
