#include "desktop_notifications/commands.hpp"

#include <memory>

#include "config/config.hpp"
#include "desktop_notifications/rules.hpp"
#include "navigation/navigation_policy.hpp"
#include "shell/desktop/desktop_notifier.hpp"

namespace quorvin::desktop_notifications {
namespace {

constexpr std::string_view kClickAction = "tap";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Only what the user sees changes here, so each request is made whatever the one before did.
// Without a token the desktop may keep the focus where it is and mark the window instead; on
// Wayland only an activation brings a minimised window back.
void bring_forward(shell::Window& main, const std::string& activation_token) {
  main.unminimize();
  main.show();
  main.activate(activation_token);
  main.eval(kClickedEventScript);
}

}  // namespace

bool permitted(const shell::Window& webview) {
  return shows_dashboard(webview);
}

bool permitted(const shell::Window& webview, const std::optional<url::Url>& page) {
  return shows_dashboard(webview, page);
}

void show_desktop_notification(shell::AppHandle app, shell::Window& webview,
                               const std::optional<url::Url>& page, DesktopNotifications& state,
                               const std::string& binding, const std::string& message_id,
                               const std::string& path, shell::Responder responder) {
  if (!permitted(webview, page) || !is_safe_identifier(binding) ||
      !is_safe_identifier(message_id) || !is_valid_path(path)) {
    responder.reject(std::string(kInvalidNotification));
    return;
  }
  // A window that cannot say whether it has the focus counts as focused: nothing is shown.
  if (!webview.is_alive() || webview.is_focused()) {
    responder.resolve(nullptr);
    return;
  }
  std::optional<std::uint32_t> id;
  {
    auto store = state.store().lock();
    if (!store) {
      responder.reject(std::string(kQueueUnavailable));
      return;
    }
    // Refused before it is stored, so that the page may try again later.
    if (!(*store)->contains(binding, message_id) && !(*store)->take_show()) {
      responder.reject(std::string(kCouldNotShow));
      return;
    }
    id = (*store)->add(binding, message_id, path);
  }
  if (!id) {
    responder.resolve(nullptr);  // raised already
    return;
  }
  auto* notifier = app.try_state<shell::DesktopNotifier>();
  if (!notifier) {
    responder.reject(std::string(kCouldNotShow));
    return;
  }
  // The record stays whatever the service answers, so a retry counts as a duplicate.
  responder.set_unanswered_error(std::string(kCouldNotShow));
  auto pending = std::make_shared<shell::Responder>(std::move(responder));
  notifier->show({*id, std::string(config::kProductName)},
                 [pending](std::expected<void, std::string> shown) {
                   if (shown) {
                     pending->resolve(nullptr);
                   } else {
                     pending->reject(std::string(kCouldNotShow));
                   }
                 });
}

std::expected<std::optional<OpenedNotification>, std::string> read_desktop_notification(
    shell::Window& webview, const std::optional<url::Url>& page, DesktopNotifications& state,
    const std::string& binding) {
  if (!permitted(webview, page) || !is_safe_identifier(binding)) return fail(kInvalidNotification);
  auto store = state.store().lock();
  if (!store) return fail(kQueueUnavailable);
  (*store)->prune();
  const Notification* opened = (*store)->newest_awaiting_ack(binding);
  if (!opened) return std::optional<OpenedNotification>();
  return OpenedNotification{static_cast<std::int32_t>(opened->id), opened->path};
}

std::expected<void, std::string> ack_desktop_notification(shell::Window& webview,
                                                          const std::optional<url::Url>& page,
                                                          DesktopNotifications& state,
                                                          const std::string& binding,
                                                          std::int32_t id) {
  if (!permitted(webview, page) || !is_safe_identifier(binding)) return fail(kInvalidNotification);
  auto store = state.store().lock();
  if (!store) return fail(kQueueUnavailable);
  // No pruning here: an expired record can still be acknowledged until the next prune.
  if (Notification* record =
          (*store)->oldest_with_id_and_binding(static_cast<std::uint32_t>(id), binding)) {
    record->awaiting_ack = false;
  }
  return {};
}

std::expected<void, std::string> register_notifications(shell::AppHandle app) {
  auto* notifier = app.try_state<shell::DesktopNotifier>();
  if (!notifier) return std::unexpected("the desktop notification service is not registered");
  notifier->set_action_handler([weak = app.weak()](const shell::NotificationAction& action) {
    if (action.action != kClickAction) return;
    if (auto running = weak.lock()) open_notification(*running, action.id, action.activation_token);
  });
  return {};
}

void open_notification(shell::AppHandle app, std::uint32_t id, std::string activation_token) {
  auto& state = app.state<DesktopNotifications>();
  {
    auto store = state.store().lock();
    if (!store) return;
    (*store)->prune();
    const Notification* clicked = (*store)->oldest_with_id(id);
    if (!clicked) return;  // expired or evicted
    const std::string binding = clicked->binding;
    (*store)->for_each_of_binding(
        binding, [id](Notification& record) { record.awaiting_ack = record.id == id; });
  }
  // The window lives on the main thread; the click may arrive on any.
  app.post_to_main([weak = app.weak(), token = std::move(activation_token)] {
    auto running = weak.lock();
    if (!running) return;
    auto main = running->window(config::kMainWindow);
    if (!main || !permitted(*main)) return;  // the flag stays for a later read
    bring_forward(*main, token);
  });
}

}  // namespace quorvin::desktop_notifications
