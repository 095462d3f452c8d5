#pragma once

// Desktop notifications through the freedesktop.org notification server
// (org.freedesktop.Notifications on the session bus).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/desktop/session_bus.hpp"
#include "shell/runtime/cancel.hpp"

namespace quorvin::shell {

// Sent with every notification.
struct NotificationIdentity {
  std::string app_name;              // Notify's app_name
  std::string desktop_entry;         // the "desktop-entry" hint; none when empty
  std::string default_action_label;  // the label of the "default" action
  std::string app_icon;              // Notify's app_icon: an icon name of the icon theme
  // The "image-path" hint: the icon's file as a file:// URI, for servers that look names up in
  // system folders only; none when empty.
  std::string image_path;
};

struct DesktopNotification {
  std::uint32_t id;   // the application's own id for it
  std::string title;  // the summary
};

struct NotificationAction {
  std::string action;  // "tap" for a click on the body, otherwise the server's action key
  std::uint32_t id;    // the application's id of the notification
  // The token the server sent for bringing the application forward with this click (its
  // ActivationToken signal, which comes before ActionInvoked); empty when it sent none.
  std::string activation_token;
};

class NotificationService {
 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  using ActionHandler = std::function<void(const NotificationAction&)>;
  using Shown = std::function<void(std::expected<void, std::string>)>;

  // Works on `bus` (borrowed, as application_session_bus lends it: open for the application's
  // life, since some desktops withdraw a notification when its sender's connection goes away;
  // it must outlive the service), on the main context, with asynchronous calls only. No usable
  // bus is not an error: the service then exists and every show() fails. The service owns the
  // cancellation of its calls, made under `parent`: cancelling that fails the calls in flight as
  // the service's end does. Call on the main thread, as every member.
  static constexpr std::chrono::milliseconds kReplyTimeout = std::chrono::seconds(3);
  static std::expected<std::unique_ptr<NotificationService>, std::string> start(
      SessionBus bus, NotificationIdentity identity,
      std::chrono::milliseconds reply_timeout = kReplyTimeout, const CancelToken& parent = {});

  NotificationService(Token, SessionBus bus, NotificationIdentity identity,
                      std::chrono::milliseconds timeout, const CancelToken& parent);
  // Cancels the calls in flight: every `done` of show() that has not run yet runs once, later, on
  // the main context, with an error.
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Receives the clicks on the notifications this service showed.
  void set_action_handler(ActionHandler handler);

  // Shows a notification without blocking. `done` runs exactly once: success when the server
  // answered with its id, an error when the call failed, no server is there, or no answer came
  // within the reply timeout. Without a bus it runs at once, otherwise from the main context.
  void show(DesktopNotification notification, Shown done);

  // Whether the current server offers actions, as its capabilities say; unknown counts as true.
  bool server_offers_actions() const;

  // The service's cancellation: cancelled when the service ends (or before, with its parent).
  CancelToken cancellation() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvin::shell
