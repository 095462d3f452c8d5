#pragma once

#include <utility>

#include "base/sync/guarded.hpp"
#include "base/time/clock.hpp"
#include "desktop_notifications/store.hpp"

namespace quorvin::desktop_notifications {

// The notifications raised for the dashboard: one store behind one breakable lock, nothing else.
class DesktopNotifications {
 public:
  explicit DesktopNotifications(base::Clock clock = base::monotonic_clock())
      : store_(Notifications(std::move(clock))) {}

  base::Guarded<Notifications>& store() { return store_; }

 private:
  base::Guarded<Notifications> store_;
};

}  // namespace quorvin::desktop_notifications
