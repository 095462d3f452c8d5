/*
 * Plays a desktop's notification service over D-Bus, recording what clients send and answering as
 * the chosen mode says. A thread owned by State connects, registers the object, takes the name and
 * runs a private main loop, while the constructor waits for the outcome. Incoming calls go from
 * on_method_call through serve to notify on that thread; the test's accessors share the counters,
 * options and records under one mutex. Signals are emitted directly from the test's thread.
 * Destruction queues a quit on the private context and joins the thread, which gives up the name
 * and closes the connection.
 */
#include "support/notification_server.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "shell/desktop/session_bus.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::testing {
namespace {

using shell::barrier;
using shell::GObjectPtr;

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

// GDBus checks incoming calls against this description before dispatching them, so the handlers
// can unpack arguments with fixed format strings. A changed signature here needs the matching
// change in serve or notify.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg name="capabilities" type="as" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg name="id" type="u" direction="in"/>
    </method>
    <signal name="ActionInvoked">
      <arg name="id" type="u"/>
      <arg name="action_key" type="s"/>
    </signal>
    <signal name="NotificationClosed">
      <arg name="id" type="u"/>
      <arg name="reason" type="u"/>
    </signal>
  </interface>
</node>)";

// Parsed once and kept for the life of the process, because the returned pointer is borrowed from
// the node.
GDBusInterfaceInfo* interface_info() {
  static const shell::NodeInfoPtr node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  return node->interfaces[0];
}

// Empty when the call succeeded, else what went wrong.
std::string call_bus(GDBusConnection* connection, const char* method, GVariant* parameters,
                     GVariant** out = nullptr) {
  g_autoptr(GError) error = nullptr;
  // A floating parameters variant is consumed by the call, so callers pass a fresh one and do not
  // free it.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return std::string(method) + ": " + error->message;
  // With `out` given, the reply's reference passes to the caller, who must release it; otherwise
  // it is dropped here.
  if (out) {
    *out = reply;
  } else {
    g_variant_unref(reply);
  }
  return {};
}

// A null destination broadcasts the signal. The floating parameters are consumed, so one variant
// cannot serve two emissions. Success means that the message was queued, not that a client has
// received it.
void emit(GDBusConnection* connection, const char* destination, const char* signal,
          GVariant* parameters) {
  g_autoptr(GError) error = nullptr;
  if (!g_dbus_connection_emit_signal(connection, destination, kPath, kInterface, signal, parameters,
                                     &error)) {
    ADD_FAILURE() << "emitting " << signal << ": " << error->message;
  }
}

}  // namespace

// Shared by the server thread, which executes run() and the handlers, and the test's thread, which
// enters through NotificationServer's methods.
struct NotificationServer::State {
  shell::MainContextPtr context{g_main_context_new()};
  shell::MainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
  std::thread thread;
  GObjectPtr<GDBusConnection> connection;  // set before `ready`, then only read

  mutable std::mutex mutex;  // guards the members below
  std::condition_variable changed;
  std::optional<std::string> startup;  // set once the name is owned (empty) or was not
  Options options;
  // Starts at first_id and grows by one with each Notify, whatever the mode: by default 1001, then
  // 1002.
  std::uint32_t next_id;
  std::vector<Call> calls;
  std::uint64_t call_count = 0;
  int capability_queries = 0;

  // Server thread only: the Notify calls left unanswered in Silent mode.
  std::vector<GObjectPtr<GDBusMethodInvocation>> unanswered;

  explicit State(Options server) : options(server), next_id(server.first_id) {}

  void run() {
    // Has to come before the object is registered, since GDBus remembers the thread-default
    // context of that moment for its method calls.
    g_main_context_push_thread_default(context.get());
    guint registration = 0;
    auto failure = own_name(registration);
    const bool owned = failure.empty();
    {
      // Publishing the outcome under the mutex also makes the connection, set before it, visible
      // to the constructor's thread.
      const std::lock_guard lock(mutex);
      startup = std::move(failure);
    }
    changed.notify_all();
    // After a failed start the loop is skipped and the thread goes straight to the cleanup, so the
    // destructor's join still returns.
    if (owned) g_main_loop_run(loop.get());
    // Each kept invocation holds a reference to the connection, so they go before it is closed.
    unanswered.clear();
    // Registration precedes the request for the name, so it may need undoing even when the name
    // was not obtained.
    if (registration) g_dbus_connection_unregister_object(connection.get(), registration);
    if (owned) call_bus(connection.get(), "ReleaseName", g_variant_new("(s)", kName));
    if (connection) {
      // Writes out signals and replies still queued, which closing could otherwise lose.
      g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
      g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }
    // Dispatches whatever the shutdown left ready on this context, without blocking, before the
    // context stops being the thread's default.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
  }

  // Method calls are dispatched on this thread's context, which is thread-default here.
  std::string own_name(guint& registration) {
    auto bus = shell::connect_session_bus();
    if (!bus) return "no session bus: " + bus.error();
    connection = std::move(*bus);
    static const GDBusInterfaceVTable vtable = {&State::on_method_call, nullptr, nullptr, {}};
    g_autoptr(GError) error = nullptr;
    // The object is in place before the name is requested, so a client that calls as soon as the
    // name appears finds it.
    registration = g_dbus_connection_register_object(connection.get(), kPath, interface_info(),
                                                     &vtable, this, nullptr, &error);
    if (!registration) return std::string("registering the server: ") + error->message;
    GVariant* reply = nullptr;
    auto failure = call_bus(
        connection.get(), "RequestName",
        g_variant_new("(su)", kName, static_cast<guint32>(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
        &reply);
    if (!failure.empty()) return failure;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    // Code 1 means primary owner. With DO_NOT_QUEUE, a name held by another connection gives code
    // 3 and ends up as the "taken" message.
    return code == 1 ? std::string() : "the name " + std::string(kName) + " is taken";
  }

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
    const bool handled = barrier("test notification server call", [&] {
      static_cast<State*>(data)->serve(method, parameters, invocation);
    });
    // The client gets an error at once instead of waiting for its own timeout.
    if (!handled) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the test server failed");
    }
  }

  void serve(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "Notify") {
      notify(parameters, invocation);
    } else if (method == "GetCapabilities") {
      // The option is copied under the lock, so that the reply is built and sent without holding
      // it.
      bool actions = false;
      {
        const std::lock_guard lock(mutex);
        ++capability_queries;
        actions = options.actions;
      }
      GVariantBuilder capabilities;
      g_variant_builder_init(&capabilities, G_VARIANT_TYPE_STRING_ARRAY);
      // "body" is announced regardless of the options; with actions off, the reply is that single
      // entry.
      g_variant_builder_add(&capabilities, "s", "body");
      if (actions) g_variant_builder_add(&capabilities, "s", "actions");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &capabilities));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "test-server", "quorvin-tests", "1", "1.2"));
    } else if (method == "CloseNotification") {
      // The id is not checked against those handed out. Reason 3 is the specification's value for
      // a notification closed by this call, and the signal is sent ahead of the method's own
      // reply.
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      emit(connection.get(), nullptr, "NotificationClosed", g_variant_new("(uu)", id, 3u));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Copies the arguments into a Call, assigns the id and records it in one locked step, then
  // replies according to the mode.
  void notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
    Call call;
    const char *app_name, *app_icon, *summary, *body;
    g_autofree const char** actions = nullptr;
    g_autoptr(GVariant) hints = nullptr;
    // The "&s" strings point into `parameters` and are copied below. "^a&s" allocates only the
    // array, hence g_autofree, and "@a{sv}" returns a reference to release.
    g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app_name, &call.replaces_id, &app_icon,
                  &summary, &body, &actions, &hints, &call.expire_timeout);
    call.app_name = app_name;
    call.app_icon = app_icon;
    call.summary = summary;
    call.body = body;
    // The list stays flat as received, with keys and labels alternating: one button is two
    // entries, such as "default" and "Open".
    for (const char** action = actions; *action; ++action) call.actions.emplace_back(*action);
    GVariantIter iter;
    g_variant_iter_init(&iter, hints);
    const char* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop frees the previous value on each pass, so leaving this loop early would
    // leak the current one. Hints of other types, such as a byte urgency, are skipped.
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        call.string_hints[key] = g_variant_get_string(value, nullptr);
      }
    }
    Mode mode;
    {
      // Id, mode and record are taken together, so a concurrent set_mode affects either the whole
      // call or none of it.
      const std::lock_guard lock(mutex);
      call.assigned_id = next_id++;
      mode = options.mode;
      ++call_count;
      // With recorded_calls at 2, a third call drops the first and leaves ids 1002 and 1003, while
      // call_count is 3. With 0 nothing is stored, but the count still rises.
      if (calls.size() >= options.recorded_calls && !calls.empty()) calls.erase(calls.begin());
      if (options.recorded_calls > 0) calls.push_back(call);
    }
    switch (mode) {
      case Mode::Answer:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.assigned_id));
        break;
      case Mode::Fail:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the test server refuses");
        break;
      case Mode::Silent:
        // Holding the invocation without replying keeps the client waiting; it is let go when
        // run() ends.
        unanswered.emplace_back(invocation);
        break;
    }
  }

  static gboolean on_quit(gpointer data) {
    barrier("test notification server stop",
            [&] { g_main_loop_quit(static_cast<GMainLoop*>(data)); });
    return G_SOURCE_REMOVE;
  }
};

NotificationServer::NotificationServer() : NotificationServer(Options{}) {}

NotificationServer::NotificationServer(Options options) : state_(std::make_unique<State>(options)) {
  // The thread borrows the raw State pointer, which stays valid because the destructor joins
  // before state_ is destroyed.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
  std::unique_lock lock(state_->mutex);
  // The predicate covers a thread that finished starting before this wait, as well as spurious
  // wakeups.
  state_->changed.wait(lock, [&] { return state_->startup.has_value(); });
  // The failure is non-fatal: the object still exists, but no server answers behind it.
  if (!state_->startup->empty()) ADD_FAILURE() << "notification server: " << *state_->startup;
}

NotificationServer::~NotificationServer() {
  // Quitting from inside the context works even if the loop has not started yet; a direct
  // g_main_loop_quit before g_main_loop_run would be lost.
  g_autoptr(GSource) quit = g_idle_source_new();
  g_source_set_callback(quit, State::on_quit, state_->loop.get(), nullptr);
  g_source_attach(quit, state_->context.get());
  state_->thread.join();
}

std::vector<NotificationServer::Call> NotificationServer::calls() const {
  const std::lock_guard lock(state_->mutex);
  // A copy, so the test can examine it while further calls arrive.
  return state_->calls;
}

std::uint64_t NotificationServer::call_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->call_count;
}

int NotificationServer::capability_queries() const {
  const std::lock_guard lock(state_->mutex);
  return state_->capability_queries;
}

// Takes effect with the next Notify; calls already left unanswered stay so.
void NotificationServer::set_mode(Mode mode) {
  const std::lock_guard lock(state_->mutex);
  state_->options.mode = mode;
}

// Needs no lock, because the connection no longer changes once the constructor has returned. The
// id may be one that was never assigned.
void NotificationServer::click(std::uint32_t server_id, const std::string& action) {
  emit(state_->connection.get(), nullptr, "ActionInvoked",
       g_variant_new("(us)", server_id, action.c_str()));
}

void NotificationServer::close(std::uint32_t server_id, std::uint32_t reason) {
  emit(state_->connection.get(), nullptr, "NotificationClosed",
       g_variant_new("(uu)", server_id, reason));
}

void NotificationServer::send_activation_token(std::uint32_t server_id, const std::string& token) {
  emit(state_->connection.get(), nullptr, "ActivationToken",
       g_variant_new("(us)", server_id, token.c_str()));
}

void NotificationServer::click_as_stranger(std::uint32_t server_id, const std::string& action) {
  auto stranger = shell::connect_session_bus();
  ASSERT_TRUE(stranger) << stranger.error();
  GDBusConnection* bus = stranger->get();
  // Builds a new variant for each emission, since emit consumes the one it is given.
  const auto parameters = [&] { return g_variant_new("(us)", server_id, action.c_str()); };
  emit(bus, nullptr, "ActionInvoked", parameters());
  GVariant* reply = nullptr;
  ASSERT_EQ(call_bus(bus, "ListNames", nullptr, &reply), "");
  g_autoptr(GVariant) names = reply;
  g_autofree const char** list = nullptr;
  g_variant_get(names, "(^a&s)", &list);
  const std::string_view self = g_dbus_connection_get_unique_name(bus);
  for (const char** name = list; *name; ++name) {
    // ListNames mixes unique names, which begin with a colon, and well-known ones. Taking only the
    // unique names reaches each connection once: from ":1.5", "org.example.App" and the stranger's
    // own ":1.9", only ":1.5" is addressed.
    if ((*name)[0] == ':' && self != *name) emit(bus, *name, "ActionInvoked", parameters());
  }
  // The bus handles a connection's messages in order: once it has answered, it has routed the
  // signals sent before.
  EXPECT_EQ(call_bus(bus, "GetId", nullptr), "");
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
}

}  // namespace quorvin::testing
