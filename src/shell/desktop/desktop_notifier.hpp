#pragma once

// The desktop notification service as handlers reach it: a managed state that the service's
// plugin registers. The plugin owns the service; this state only refers to it, so the service
// ends with the plugin at teardown.

#include <string>
#include <utility>

#include "shell/desktop/notification_service.hpp"

namespace quorvin::shell {

class DesktopNotifier {
 public:
  // Refers to `service` while its cancellation (`alive`, the service's own) is not cancelled:
  // the service cancels it as it ends, so a notifier never reaches a service that has gone.
  DesktopNotifier(NotificationService& service, CancelToken alive)
      : service_(&service), alive_(std::move(alive)) {}

  // Main thread, as every member. Once the service has ended, `done` learns so at once.
  void show(DesktopNotification notification, NotificationService::Shown done) const {
    if (NotificationService* service = live()) {
      service->show(std::move(notification), std::move(done));
    } else {
      done(std::unexpected(std::string("the desktop notification service has ended")));
    }
  }

  // The handler runs on the main thread.
  void set_action_handler(NotificationService::ActionHandler handler) const {
    if (NotificationService* service = live()) service->set_action_handler(std::move(handler));
  }

  bool server_offers_actions() const {
    NotificationService* service = live();
    return service && service->server_offers_actions();
  }

 private:
  NotificationService* live() const { return alive_.cancelled() ? nullptr : service_; }

  NotificationService* service_;
  CancelToken alive_;
};

}  // namespace quorvin::shell
