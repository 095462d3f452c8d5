#pragma once

// The desktop notification service as handlers reach it: a managed state that the service's
// plugin registers. The plugin owns the service; this state only refers to it, so the service
// ends with the plugin at teardown.

#include <memory>
#include <string>
#include <utility>

#include "shell/desktop/notification_service.hpp"

namespace quorvin::shell {

class DesktopNotifier {
 public:
  explicit DesktopNotifier(std::weak_ptr<NotificationService> service)
      : service_(std::move(service)) {}

  // Main thread. Once the service has ended, `done` learns so at once.
  void show(DesktopNotification notification, NotificationService::Shown done) const {
    if (auto service = service_.lock()) {
      service->show(std::move(notification), std::move(done));
    } else {
      done(std::unexpected(std::string("the desktop notification service has ended")));
    }
  }

  // The handler runs on the main thread.
  void set_action_handler(NotificationService::ActionHandler handler) const {
    if (auto service = service_.lock()) service->set_action_handler(std::move(handler));
  }

  bool server_offers_actions() const {
    auto service = service_.lock();
    return service && service->server_offers_actions();
  }

 private:
  std::weak_ptr<NotificationService> service_;
};

}  // namespace quorvin::shell
