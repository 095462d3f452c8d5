#include "shell/desktop/notification_service.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/sync/handoff.hpp"
#include "base/text/utf8.hpp"
#include "shell/desktop/session_bus.hpp"
#include "shell/desktop/single_instance.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/gobject.hpp"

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

// The `done` callbacks of show() until they have run. Shared with the deliveries queued on the
// callers' contexts, which may outlive the service; whoever takes an entry out runs it.
struct Outstanding {
  struct Entry {
    NotificationService::Shown done;
    std::optional<Result> result;
  };

  std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;

  void settle(std::uint64_t seq, Result result) {
    const std::lock_guard lock(mutex);
    const auto entry = entries.find(seq);
    if (entry != entries.end()) entry->second.result = std::move(result);
  }

  std::optional<Entry> take(std::uint64_t seq) {
    const std::lock_guard lock(mutex);
    auto node = entries.extract(seq);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  }

  std::map<std::uint64_t, Entry> take_all() {
    const std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
};

void run_done(Outstanding::Entry& entry) {
  if (!entry.done) return;
  entry.done(entry.result ? std::move(*entry.result) : failure("the notification service stopped"));
}

struct Delivery {
  std::shared_ptr<Outstanding> outstanding;
  std::uint64_t seq;
};

gboolean deliver(gpointer data) {
  base::taking_over(data);
  barrier("notification result", [&] {
    const auto& delivery = *static_cast<Delivery*>(data);
    if (auto entry = delivery.outstanding->take(delivery.seq)) run_done(*entry);
  });
  return G_SOURCE_REMOVE;
}

void release_delivery(gpointer data) {
  base::taking_over(data);
  barrier("notification result (release)",
          [&] { std::unique_ptr<Delivery>(static_cast<Delivery*>(data)); });
}

// A show() on its way to the service thread.
struct Outgoing {
  std::uint64_t seq;
  DesktopNotification notification;
  MainContextPtr caller;
};

}  // namespace

struct NotificationService::State {
  const NotificationIdentity identity;
  const int timeout_ms;
  GObjectPtr<GDBusConnection> connection;  // null without a usable bus
  std::string bus_error;
  MainContextPtr context;
  MainLoopPtr loop;
  CancelSource cancellation;  // cancelled at shutdown, or before it by the parent
  std::thread thread;
  const std::shared_ptr<Outstanding> outstanding = std::make_shared<Outstanding>();
  std::atomic<bool> offers_actions{true};

  struct ShownEntry {
    std::uint32_t server_id;
    std::uint32_t app_id;
    std::string activation_token;  // for the action that follows it
  };

  std::mutex mutex;  // guards the members up to `handler`
  std::uint64_t next_seq = 1;
  std::deque<Outgoing> queue;
  std::string owner;             // unique name of the server, empty while there is none
  std::deque<ShownEntry> shown;  // oldest first
  ActionHandler handler;

  // Service thread only.
  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint token_subscription = 0;
  guint watch = 0;
  int in_flight = 0;
  bool stopping = false;

  struct NotifyCall {
    State* state;
    std::uint64_t seq;
    std::uint32_t app_id;
    MainContextPtr caller;
  };
  struct CapabilitiesCall {
    State* state;
    std::string owner;
  };

  State(NotificationIdentity who, std::chrono::milliseconds reply_timeout,
        const CancelToken& parent)
      : identity(std::move(who)),
        timeout_ms(static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(reply_timeout.count(), 1, G_MAXINT - 1))),
        cancellation(parent) {}

  void post_result(std::uint64_t seq, GMainContext* caller, Result result) {
    outstanding->settle(seq, std::move(result));
    g_autoptr(GSource) source = g_idle_source_new();
    auto delivery = std::make_unique<Delivery>(Delivery{outstanding, seq});
    base::handing_over(delivery.get());
    g_source_set_callback(source, deliver, delivery.release(), release_delivery);
    g_source_attach(source, caller);
  }

  void post_to_thread(GSourceFunc function) {
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_callback(source, function, this, nullptr);
    g_source_attach(source, context.get());
  }

  void run() {
    g_main_context_push_thread_default(context.get());
    // Subscribed from this thread, so that signals and name changes are dispatched here. No
    // sender filter: older GLib lets signals addressed to this connection past a well-known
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
    g_main_loop_run(loop.get());
    g_dbus_connection_signal_unsubscribe(connection.get(), action_subscription);
    g_dbus_connection_signal_unsubscribe(connection.get(), closed_subscription);
    g_dbus_connection_signal_unsubscribe(connection.get(), token_subscription);
    g_bus_unwatch_name(watch);
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
  }

  // Runs until stop was asked and every call has come back (cancelled ones come back at once),
  // so that each call's data is released here.
  void call_finished() {
    --in_flight;
    quit_when_idle();
  }
  void quit_when_idle() {
    if (stopping && in_flight == 0) g_main_loop_quit(loop.get());
  }

  static gboolean on_stop(gpointer data) {
    barrier("notification service stop", [&] {
      auto& state = *static_cast<State*>(data);
      state.stopping = true;
      state.quit_when_idle();
    });
    return G_SOURCE_REMOVE;
  }

  void shutdown() {
    if (thread.joinable()) {
      cancellation.cancel();
      post_to_thread(on_stop);
      thread.join();
    }
    if (connection) {
      g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
      g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }
    for (auto& [seq, entry] : outstanding->take_all()) {
      barrier("notification result (stop)", [&] { run_done(entry); });
    }
  }

  void owner_changed(std::string new_owner) {
    {
      const std::lock_guard lock(mutex);
      if (owner == new_owner) return;
      // The ids of the notifications shown belonged to the former server.
      owner = new_owner;
      shown.clear();
      offers_actions = true;
    }
    // Auto-starting a server only to ask it would be wasteful: a server that is not running is
    // asked once it appears.
    if (!new_owner.empty()) ask_capabilities(new_owner);
  }

  static void on_appeared(GDBusConnection*, const char*, const char* name_owner, gpointer data) {
    barrier("notification server appeared",
            [&] { static_cast<State*>(data)->owner_changed(name_owner); });
  }

  static void on_vanished(GDBusConnection*, const char*, gpointer data) {
    barrier("notification server vanished", [&] { static_cast<State*>(data)->owner_changed({}); });
  }

  void ask_capabilities(const std::string& server) {
    auto call = std::make_unique<CapabilitiesCall>(CapabilitiesCall{this, server});
    ++in_flight;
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
      if (!reply) return;
      g_autofree const char** capabilities = nullptr;
      g_variant_get(reply, "(^a&s)", &capabilities);
      bool actions = false;
      for (const char** capability = capabilities; *capability; ++capability) {
        actions = actions || std::string_view(*capability) == "actions";
      }
      State& state = *call->state;
      const std::lock_guard lock(state.mutex);
      if (state.owner == call->owner) state.offers_actions = actions;
    });
    call->state->call_finished();
  }

  static gboolean on_queued(gpointer data) {
    barrier("notification send", [&] { static_cast<State*>(data)->send_queued(); });
    return G_SOURCE_REMOVE;
  }

  void send_queued() {
    std::deque<Outgoing> batch;
    {
      const std::lock_guard lock(mutex);
      batch.swap(queue);
    }
    for (auto& outgoing : batch) send(std::move(outgoing));
  }

  void send(Outgoing outgoing) {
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
                               base::utf8_lossy(outgoing.notification.title).c_str(), "", &actions,
                               &hints, gint32{-1}));
    auto call = std::make_unique<NotifyCall>(
        NotifyCall{this, outgoing.seq, outgoing.notification.id, std::move(outgoing.caller)});
    ++in_flight;
    // A notification server is usually started by the bus on demand: auto-start stays allowed.
    // The reply itself (not a method-call result) tells which connection assigned the id.
    g_dbus_connection_send_message_with_reply(
        connection.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms, nullptr,
        cancellation.token().cancellable(), on_notify_reply, call.release());
  }

  static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
    State& state = *call->state;
    auto shown = barrier_or("notification reply", failure("the answer could not be read"), [&] {
      return state.answered(G_DBUS_CONNECTION(source), result, call->app_id);
    });
    barrier("notification reply (result)",
            [&] { state.post_result(call->seq, call->caller.get(), std::move(shown)); });
    state.call_finished();
  }

  Result answered(GDBusConnection* bus, GAsyncResult* result, std::uint32_t app_id) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusMessage) reply =
        g_dbus_connection_send_message_with_reply_finish(bus, result, &error);
    if (!reply) return failure(error->message);
    if (g_dbus_message_to_gerror(reply, &error)) return failure(error->message);
    GVariant* body = g_dbus_message_get_body(reply);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      return failure("the notification server answered with something else than an id");
    }
    guint32 server_id = 0;
    g_variant_get(body, "(u)", &server_id);
    remember(g_dbus_message_get_sender(reply), server_id, app_id);
    return {};
  }

  void remember(const char* sender, std::uint32_t server_id, std::uint32_t app_id) {
    const std::lock_guard lock(mutex);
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
      NotificationAction action;
      ActionHandler run;
      {
        const std::lock_guard lock(mutex);
        const auto entry = find_shown(sender, server_id);
        if (entry == shown.end()) return;
        action = {std::string_view(key) == "default" ? "tap" : key, entry->app_id,
                  std::exchange(entry->activation_token, {})};
        run = handler;
      }
      if (run) run(action);
    } else if (signal == "ActivationToken" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 server_id = 0;
      const char* token = nullptr;
      g_variant_get(parameters, "(u&s)", &server_id, &token);
      const std::lock_guard lock(mutex);
      const auto entry = find_shown(sender, server_id);
      if (entry != shown.end()) entry->activation_token = activation_token_of(token, "");
    } else if (signal == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 server_id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &server_id, &reason);
      const std::lock_guard lock(mutex);
      const auto entry = find_shown(sender, server_id);
      if (entry != shown.end()) shown.erase(entry);
    }
  }

  // Requires `mutex`.
  std::deque<ShownEntry>::iterator find_shown(const char* sender, std::uint32_t server_id) {
    if (!sender || owner.empty() || owner != sender) return shown.end();
    return std::ranges::find(shown, server_id, &ShownEntry::server_id);
  }
};

std::expected<std::unique_ptr<NotificationService>, std::string> NotificationService::start(
    NotificationIdentity identity, std::chrono::milliseconds reply_timeout,
    const CancelToken& parent) {
  try {
    return std::make_unique<NotificationService>(Token{}, std::move(identity), reply_timeout,
                                                 parent);
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("the notification service did not start: ") + error.what());
  }
}

NotificationService::NotificationService(Token, NotificationIdentity identity,
                                         std::chrono::milliseconds timeout,
                                         const CancelToken& parent)
    : state_(std::make_unique<State>(std::move(identity), timeout, parent)) {
  auto connection = connect_session_bus();
  if (!connection) {
    state_->bus_error = std::move(connection.error());
    return;
  }
  state_->connection = std::move(*connection);
  state_->context.reset(g_main_context_new());
  state_->loop.reset(g_main_loop_new(state_->context.get(), FALSE));
  state_->thread = std::thread(
      [state = state_.get()] { barrier("notification service thread", [&] { state->run(); }); });
}

NotificationService::~NotificationService() {
  state_->shutdown();
}

void NotificationService::set_action_handler(ActionHandler handler) {
  const std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void NotificationService::show(DesktopNotification notification, Shown done) {
  State& state = *state_;
  std::uint64_t seq = 0;
  {
    const std::lock_guard lock(state.mutex);
    seq = state.next_seq++;
  }
  {
    const std::lock_guard lock(state.outstanding->mutex);
    state.outstanding->entries.emplace(seq, Outstanding::Entry{std::move(done), std::nullopt});
  }
  MainContextPtr caller(g_main_context_ref_thread_default());
  if (!state.connection) {
    state.post_result(seq, caller.get(), failure("no session bus: " + state.bus_error));
    return;
  }
  {
    const std::lock_guard lock(state.mutex);
    state.queue.push_back({seq, std::move(notification), std::move(caller)});
  }
  state.post_to_thread(State::on_queued);
}

bool NotificationService::server_offers_actions() const {
  return state_->offers_actions;
}

}  // namespace quorvin::shell
