#include "shell/desktop/notification_service.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include "base/text/utf8.hpp"
#include "shell/desktop/single_instance.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/gobject.hpp"
#include "shell/foundation/main_thread.hpp"

namespace quorvin::shell {
namespace {

constexpr char kServerName[] = "org.freedesktop.Notifications";
constexpr char kServerPath[] = "/org/freedesktop/Notifications";
constexpr char kServerInterface[] = "org.freedesktop.Notifications";
// Notifications whose clicks are still honoured; servers that never report a closing must not
// grow the table without end.
constexpr std::size_t kMaxShown = 256;

using Result = std::expected<void, std::string>;

Result failure(std::string_view why) {
  return std::unexpected("the notification was not shown: " + std::string(why));
}

}  // namespace

struct NotificationService::State {
  const NotificationIdentity identity;
  const int timeout_ms;
  GObjectPtr<GDBusConnection> connection;  // null without a usable bus
  std::string bus_error;
  // Cancelled when the service ends, or before by the parent. A call's answer that comes after
  // it touches nothing of the service, which may be gone.
  CancelSource cancellation;
  bool offers_actions = true;

  struct ShownEntry {
    std::uint32_t server_id;
    std::uint32_t app_id;
    std::string activation_token;  // for the action that follows it
  };

  std::string owner;             // unique name of the server, empty while there is none
  std::deque<ShownEntry> shown;  // oldest first
  ActionHandler handler;

  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint token_subscription = 0;
  guint watch = 0;

  // What an asynchronous call carries: the service's state, reached only while `alive` is not
  // cancelled.
  struct NotifyCall {
    State* state;
    CancelToken alive;
    std::uint32_t app_id;
    Shown done;
  };
  struct CapabilitiesCall {
    State* state;
    CancelToken alive;
    std::string owner;
  };

  State(NotificationIdentity who, std::chrono::milliseconds reply_timeout,
        const CancelToken& parent)
      : identity(std::move(who)),
        timeout_ms(static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(reply_timeout.count(), 1, G_MAXINT - 1))),
        cancellation(parent) {}

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    cancellation.cancel();
    if (!connection) return;
    g_dbus_connection_signal_unsubscribe(connection.get(), action_subscription);
    g_dbus_connection_signal_unsubscribe(connection.get(), closed_subscription);
    g_dbus_connection_signal_unsubscribe(connection.get(), token_subscription);
    g_bus_unwatch_name(watch);
  }

  void subscribe() {
    // No sender filter: older GLib lets signals addressed to this connection past a well-known
    // sender name, so signalled() checks every sender against the owner the watch reports.
    action_subscription = g_dbus_connection_signal_subscribe(
        connection.get(), nullptr, kServerInterface, "ActionInvoked", kServerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    closed_subscription = g_dbus_connection_signal_subscribe(
        connection.get(), nullptr, kServerInterface, "NotificationClosed", kServerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    token_subscription = g_dbus_connection_signal_subscribe(
        connection.get(), nullptr, kServerInterface, "ActivationToken", kServerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    watch =
        g_bus_watch_name_on_connection(connection.get(), kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_appeared, on_vanished, this, nullptr);
  }

  void owner_changed(std::string new_owner) {
    if (owner == new_owner) return;
    // The ids of the notifications shown belonged to the former server.
    owner = std::move(new_owner);
    shown.clear();
    offers_actions = true;
    // Auto-starting a server only to ask it would be wasteful: a server that is not running is
    // asked once it appears.
    if (!owner.empty()) ask_capabilities(owner);
  }

  static void on_appeared(GDBusConnection*, const char*, const char* name_owner, gpointer data) {
    barrier("notification server appeared",
            [&] { static_cast<State*>(data)->owner_changed(name_owner); });
  }

  static void on_vanished(GDBusConnection*, const char*, gpointer data) {
    barrier("notification server vanished", [&] { static_cast<State*>(data)->owner_changed({}); });
  }

  void ask_capabilities(const std::string& server) {
    auto call =
        std::make_unique<CapabilitiesCall>(CapabilitiesCall{this, cancellation.token(), server});
    g_dbus_connection_call(connection.get(), server.c_str(), kServerPath, kServerInterface,
                           "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellation.token().cancellable(),
                           on_capabilities, call.release());
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<CapabilitiesCall> call(static_cast<CapabilitiesCall*>(data));
    barrier("notification server capabilities", [&] {
      // Without an answer the capabilities stay unknown.
      g_autoptr(GVariant) reply =
          g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
      if (!reply || call->alive.cancelled()) return;
      g_autofree const char** capabilities = nullptr;
      g_variant_get(reply, "(^a&s)", &capabilities);
      bool actions = false;
      for (const char** capability = capabilities; *capability; ++capability) {
        actions = actions || std::string_view(*capability) == "actions";
      }
      State& state = *call->state;
      if (state.owner == call->owner) state.offers_actions = actions;
    });
  }

  void send(const DesktopNotification& notification, Shown done) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE_STRING_ARRAY);
    // A server without actions would show the label as a useless button, or refuse it.
    if (offers_actions) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", base::utf8_lossy(identity.default_action_label).c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    if (!identity.desktop_entry.empty()) {
      g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                            g_variant_new_string(base::utf8_lossy(identity.desktop_entry).c_str()));
    }
    if (!identity.image_path.empty()) {
      g_variant_builder_add(&hints, "{sv}", "image-path",
                            g_variant_new_string(base::utf8_lossy(identity.image_path).c_str()));
    }
    g_autoptr(GDBusMessage) message =
        g_dbus_message_new_method_call(kServerName, kServerPath, kServerInterface, "Notify");
    // replaces_id is always 0: the application's ids mean nothing to the server, and no other
    // notification on the desktop may be replaced.
    g_dbus_message_set_body(
        message, g_variant_new("(susssasa{sv}i)", base::utf8_lossy(identity.app_name).c_str(),
                               guint32{0}, base::utf8_lossy(identity.app_icon).c_str(),
                               base::utf8_lossy(notification.title).c_str(), "", &actions, &hints,
                               gint32{-1}));
    auto call = std::make_unique<NotifyCall>(
        NotifyCall{this, cancellation.token(), notification.id, std::move(done)});
    // A notification server is usually started by the bus on demand: auto-start stays allowed.
    // The reply itself (not a method-call result) tells which connection assigned the id.
    g_dbus_connection_send_message_with_reply(
        connection.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms, nullptr,
        cancellation.token().cancellable(), on_notify_reply, call.release());
  }

  static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
    auto shown = barrier_or("notification reply", failure("the answer could not be read"),
                            [&] { return answered(*call, G_DBUS_CONNECTION(source), result); });
    barrier("notification reply (result)", [&] { call->done(std::move(shown)); });
  }

  static Result answered(const NotifyCall& call, GDBusConnection* bus, GAsyncResult* result) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusMessage) reply =
        g_dbus_connection_send_message_with_reply_finish(bus, result, &error);
    if (call.alive.cancelled()) return failure("the notification service stopped");
    if (!reply) return failure(error->message);
    if (g_dbus_message_to_gerror(reply, &error)) return failure(error->message);
    GVariant* body = g_dbus_message_get_body(reply);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      return failure("the notification server answered with something else than an id");
    }
    guint32 server_id = 0;
    g_variant_get(body, "(u)", &server_id);
    call.state->remember(g_dbus_message_get_sender(reply), server_id, call.app_id);
    return {};
  }

  void remember(const char* sender, std::uint32_t server_id, std::uint32_t app_id) {
    // An answer of a server that has gone since: its id means nothing to the current one.
    if (!sender || owner != sender) return;
    std::erase_if(shown, [&](const ShownEntry& entry) { return entry.server_id == server_id; });
    shown.push_back({server_id, app_id, {}});
    if (shown.size() > kMaxShown) shown.pop_front();
  }

  static void on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                        const char* signal, GVariant* parameters, gpointer data) {
    barrier("notification server signal",
            [&] { static_cast<State*>(data)->signalled(sender, signal, parameters); });
  }

  // Honoured only from the current owner of the server name, and only for notifications this
  // service showed: any other connection can emit the same signal.
  void signalled(const char* sender, std::string_view signal, GVariant* parameters) {
    if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 server_id = 0;
      const char* key = nullptr;
      g_variant_get(parameters, "(u&s)", &server_id, &key);
      const auto entry = find_shown(sender, server_id);
      if (entry == shown.end()) return;
      const NotificationAction action{std::string_view(key) == "default" ? "tap" : key,
                                      entry->app_id, std::exchange(entry->activation_token, {})};
      // A copy: the handler may set another.
      if (ActionHandler run = handler) run(action);
    } else if (signal == "ActivationToken" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 server_id = 0;
      const char* token = nullptr;
      g_variant_get(parameters, "(u&s)", &server_id, &token);
      const auto entry = find_shown(sender, server_id);
      if (entry != shown.end()) entry->activation_token = activation_token_of(token, "");
    } else if (signal == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 server_id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &server_id, &reason);
      const auto entry = find_shown(sender, server_id);
      if (entry != shown.end()) shown.erase(entry);
    }
  }

  std::deque<ShownEntry>::iterator find_shown(const char* sender, std::uint32_t server_id) {
    if (!sender || owner.empty() || owner != sender) return shown.end();
    return std::ranges::find(shown, server_id, &ShownEntry::server_id);
  }
};

std::expected<std::unique_ptr<NotificationService>, std::string> NotificationService::start(
    SessionBus bus, NotificationIdentity identity, std::chrono::milliseconds reply_timeout,
    const CancelToken& parent) {
  require_main_thread("NotificationService::start");
  return std::make_unique<NotificationService>(Token{}, std::move(bus), std::move(identity),
                                               reply_timeout, parent);
}

NotificationService::NotificationService(Token, SessionBus bus, NotificationIdentity identity,
                                         std::chrono::milliseconds timeout,
                                         const CancelToken& parent)
    : state_(std::make_unique<State>(std::move(identity), timeout, parent)) {
  if (!bus) {
    state_->bus_error = std::move(bus.error());
    return;
  }
  state_->connection = retain(*bus);
  state_->subscribe();
}

NotificationService::~NotificationService() = default;

void NotificationService::set_action_handler(ActionHandler handler) {
  state_->handler = std::move(handler);
}

void NotificationService::show(DesktopNotification notification, Shown done) {
  require_main_thread("NotificationService::show");
  if (!state_->connection) {
    done(failure("no session bus: " + state_->bus_error));
    return;
  }
  state_->send(notification, std::move(done));
}

bool NotificationService::server_offers_actions() const {
  return state_->offers_actions;
}

CancelToken NotificationService::cancellation() const {
  return state_->cancellation.token();
}

}  // namespace quorvin::shell
