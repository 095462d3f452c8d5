#include "desktop_notifications/commands.hpp"

#include <glib.h>

#include <chrono>
#include <memory>

#include "config/config.hpp"
#include "desktop_notifications/rules.hpp"
#include "navigation/navigation_policy.hpp"
#include "shell/desktop/desktop_notifier.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/fault.hpp"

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

namespace {

// A window that cannot say whether it has the focus counts as focused: nothing is shown for it.
bool counts_as_focused(const shell::Window& window) {
  return !window.is_alive() || window.is_focused();
}

// Shows the stored record `id` and answers once the service has.
void notify(shell::AppHandle app, std::uint32_t id, shell::Responder responder) {
  auto* notifier = app.try_state<shell::DesktopNotifier>();
  if (!notifier) {
    responder.reject(std::string(kCouldNotShow));
    return;
  }
  // The record stays whatever the service answers, so a retry counts as a duplicate.
  responder.set_unanswered_error(std::string(kCouldNotShow));
  auto pending = std::make_shared<shell::Responder>(std::move(responder));
  notifier->show({id, std::string(config::kProductName)},
                 [pending](std::expected<void, std::string> shown) {
                   if (shown) {
                     pending->resolve(nullptr);
                     return;
                   }
                   // The page gets the fixed text; why the desktop did not show it, the journal.
                   shell::log_cause("notification", kCouldNotShow, shown.error());
                   pending->reject(std::string(kCouldNotShow));
                 });
}

void schedule_turn(shell::AppHandle app, DesktopNotifications& state,
                   WaitingNotifications& waiting_shows);

// What became of the first waiting show at its turn.
enum class Turn { Answered, Shown, NotYet };

Turn take_turn(shell::AppHandle app, DesktopNotifications& state, WaitingShow& show) {
  auto window = app.window(show.window_label);
  std::optional<std::uint32_t> id;
  {
    auto store = state.store().lock();
    if (!store) {
      show.responder.reject(std::string(kQueueUnavailable));
      return Turn::Answered;
    }
    // Its window has the focus now (or is gone): as a focused show, nothing is shown. So for one
    // raised meanwhile.
    if (!window || counts_as_focused(*window) ||
        (*store)->contains(show.binding, show.message_id)) {
      (*store)->leave_wait();
      show.responder.resolve(nullptr);
      return Turn::Answered;
    }
    if (!(*store)->take_show()) {
      if ((*store)->next_show_in() > std::chrono::nanoseconds(0)) return Turn::NotYet;
      (*store)->leave_wait();  // refused for another bound than the second's: it never would be
      show.responder.reject(std::string(kCouldNotShow));
      return Turn::Answered;
    }
    (*store)->leave_wait();
    id = (*store)->add(show.binding, show.message_id, show.path);
  }
  if (id) {
    notify(app, *id, std::move(show.responder));
  } else {
    show.responder.resolve(nullptr);
  }
  return Turn::Shown;
}

// The waiting shows whose turn has come, in order. Main thread.
void take_turns(shell::AppHandle app) {
  auto& state = app.state<DesktopNotifications>();
  auto& waiting_shows = app.state<WaitingNotifications>();
  if (auto waiting = waiting_shows.shows().lock()) (*waiting)->scheduled = false;
  for (;;) {
    std::optional<WaitingShow> next;
    if (auto waiting = waiting_shows.shows().lock(); waiting && !(*waiting)->queue.empty()) {
      next.emplace(std::move((*waiting)->queue.front()));
      (*waiting)->queue.pop_front();
    }
    if (!next) return;
    if (take_turn(app, state, *next) == Turn::NotYet) {
      if (auto waiting = waiting_shows.shows().lock()) {
        (*waiting)->queue.push_front(std::move(*next));
      }
      break;
    }
  }
  schedule_turn(app, state, waiting_shows);
}

gboolean on_turn(gpointer data) {
  shell::barrier("the next notification's turn", [&] {
    if (auto app = static_cast<shell::WeakAppHandle*>(data)->lock()) take_turns(*app);
  });
  return G_SOURCE_REMOVE;
}

// A turn for the first waiting show once the per-second bound admits it, unless one is set.
void schedule_turn(shell::AppHandle app, DesktopNotifications& state,
                   WaitingNotifications& waiting_shows) {
  {
    auto waiting = waiting_shows.shows().lock();
    if (!waiting || (*waiting)->scheduled || (*waiting)->queue.empty()) return;
    (*waiting)->scheduled = true;
  }
  std::chrono::nanoseconds delay(0);
  if (auto store = state.store().lock()) delay = (*store)->next_show_in();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  auto weak = std::make_unique<shell::WeakAppHandle>(app.weak());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms), on_turn, weak.release(), [](gpointer data) {
        std::unique_ptr<shell::WeakAppHandle>(static_cast<shell::WeakAppHandle*>(data));
      });
}

}  // namespace

void show_desktop_notification(shell::AppHandle app, shell::Window& webview,
                               const std::optional<url::Url>& page, DesktopNotifications& state,
                               const std::string& binding, const std::string& message_id,
                               const std::string& path, shell::Responder responder) {
  if (!permitted(webview, page) || !is_safe_identifier(binding) ||
      !is_safe_identifier(message_id) || !is_valid_path(path)) {
    responder.reject(std::string(kInvalidNotification));
    return;
  }
  if (counts_as_focused(webview)) {
    responder.resolve(nullptr);
    return;
  }
  auto* waiting_shows = app.try_state<WaitingNotifications>();
  bool others_wait = false;
  if (waiting_shows) {
    auto waiting = waiting_shows->shows().lock();
    if (!waiting) {
      responder.reject(std::string(kQueueUnavailable));
      return;
    }
    others_wait = !(*waiting)->queue.empty();
  }
  std::optional<std::uint32_t> id;
  {
    auto store = state.store().lock();
    if (!store) {
      responder.reject(std::string(kQueueUnavailable));
      return;
    }
    if ((*store)->contains(binding, message_id)) {
      responder.resolve(nullptr);  // raised already
      return;
    }
    // Beyond the per-second bound, a show waits its turn behind the others; refused (and not
    // stored, so that the page may try again later) only when as many are out and waiting as
    // the store holds.
    if (!others_wait && (*store)->take_show()) {
      id = (*store)->add(binding, message_id, path);
    } else if (!waiting_shows || !(*store)->reserve_wait()) {
      responder.reject(std::string(kCouldNotShow));
      return;
    }
  }
  if (id) {
    notify(app, *id, std::move(responder));
    return;
  }
  responder.set_unanswered_error(std::string(kCouldNotShow));
  if (auto waiting = waiting_shows->shows().lock()) {
    (*waiting)->queue.push_back(
        WaitingShow{webview.label(), binding, message_id, path, std::move(responder)});
  }
  schedule_turn(app, state, *waiting_shows);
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
