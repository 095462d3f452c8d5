#include "shell/desktop/single_instance.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "base/text/utf8.hpp"
#include "shell/desktop/process_arguments.hpp"
#include "shell/desktop/session_bus.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {
namespace {

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
    <method name="ExecuteCallbackWithPlatformData">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
      <arg name="platform_data" type="a{sv}" direction="in"/>
    </method>
  </interface>
</node>)";

constexpr char kActivationTokenKey[] = "activation-token";
constexpr char kStartupIdKey[] = "desktop-startup-id";
// Far above what desktops hand out (a UUID and a timestamp, or an X11 launcher's id).
constexpr std::size_t kMaxTokenLength = 512;

// How often an owner that disappears between our name request and our hand-over is retried.
constexpr int kClaimAttempts = 3;

GDBusInterfaceInfo* interface_info() {
  static const NodeInfoPtr node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  return node->interfaces[0];
}

bool is_valid(const InstanceAddress& address) {
  return g_dbus_is_name(address.bus_name.c_str()) &&
         !g_dbus_is_unique_name(address.bus_name.c_str()) &&
         g_variant_is_object_path(address.object_path.c_str());
}

enum class NameReply { Owned, Taken, Refused };

NameReply request_name(GDBusConnection* connection, const std::string& name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName",
      g_variant_new("(su)", name.c_str(),
                    static_cast<guint32>(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return NameReply::Refused;
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  // 1: now the primary owner, 4: already it. With DO_NOT_QUEUE the only other answer is
  // 3, owned by another connection.
  return code == 1 || code == 4 ? NameReply::Owned : NameReply::Taken;
}

struct Invocation {
  std::vector<std::string> argv;
  std::string cwd;
  std::string activation_token;  // XDG_ACTIVATION_TOKEN
  std::string startup_id;        // DESKTOP_STARTUP_ID
};

std::string environment(const char* name) {
  const char* value = g_getenv(name);
  return value ? value : "";
}

std::expected<Invocation, std::string> this_invocation() {
  auto argv = process_arguments();
  if (!argv) return std::unexpected(argv.error());
  g_autofree char* cwd = g_get_current_dir();
  return Invocation{std::move(*argv), cwd, environment("XDG_ACTIVATION_TOKEN"),
                    environment("DESKTOP_STARTUP_ID")};
}

GVariant* platform_data(const Invocation& invocation) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  const auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    g_variant_builder_add(&data, "{sv}", key,
                          g_variant_new_string(base::utf8_lossy(value).c_str()));
  };
  add(kActivationTokenKey, invocation.activation_token);
  add(kStartupIdKey, invocation.startup_id);
  return g_variant_builder_end(&data);
}

// The parameters of one of the two hand-over methods. D-Bus strings must be UTF-8; arguments
// that are not arrive with U+FFFD in place of the offending bytes rather than not at all.
GVariant* hand_over_parameters(const Invocation& invocation, bool with_platform_data) {
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& argument : invocation.argv) {
    g_variant_builder_add(&argv, "s", base::utf8_lossy(argument).c_str());
  }
  const std::string cwd = base::utf8_lossy(invocation.cwd);
  if (!with_platform_data) return g_variant_new("(ass)", &argv, cwd.c_str());
  return g_variant_new("(ass@a{sv})", &argv, cwd.c_str(), platform_data(invocation));
}

enum class Delivery { Delivered, OwnerGone };

GVariant* call_owner(GDBusConnection* connection, const InstanceAddress& address,
                     const char* method, GVariant* parameters, GError** error) {
  return g_dbus_connection_call_sync(
      connection, address.bus_name.c_str(), address.object_path.c_str(), kSingleInstanceInterface,
      method, parameters, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error);
}

std::expected<Delivery, std::string> hand_over(GDBusConnection* connection,
                                               const InstanceAddress& address,
                                               const Invocation& invocation) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = call_owner(connection, address, kSingleInstancePlatformMethod,
                                         hand_over_parameters(invocation, true), &error);
  // A running copy from before the platform data takes the command line without it.
  if (!reply && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    g_clear_error(&error);
    reply = call_owner(connection, address, kSingleInstanceMethod,
                       hand_over_parameters(invocation, false), &error);
  }
  if (reply) return Delivery::Delivered;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return Delivery::OwnerGone;
  }
  return std::unexpected("the running instance did not take the arguments: " +
                         std::string(error->message));
}

}  // namespace

std::string activation_token_of(std::string_view activation_token,
                                std::string_view desktop_startup_id) {
  const auto usable = [](std::string_view token) {
    return !token.empty() && token.size() <= kMaxTokenLength &&
           std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
  };
  if (usable(activation_token)) return std::string(activation_token);
  if (usable(desktop_startup_id)) return std::string(desktop_startup_id);
  return {};
}

InstanceAddress instance_address(std::string_view identifier) {
  InstanceAddress address{std::string(identifier) + ".SingleInstance", "/"};
  for (const char c : address.bus_name) {
    address.object_path += c == '.' ? '/' : c == '-' ? '_' : c;
  }
  return address;
}

namespace {

std::expected<InstanceAddress, std::string> checked_address(std::string_view identifier) {
  auto address = instance_address(identifier);
  if (!is_valid(address)) {
    return std::unexpected("no valid D-Bus name for the identifier '" + std::string(identifier) +
                           "'");
  }
  return address;
}

}  // namespace

std::expected<HandOver, std::string> hand_over_to_running_instance(std::string_view identifier) {
  const auto address = checked_address(identifier);
  if (!address) return std::unexpected(address.error());
  // The launcher's own connection, closed before the shell is loaded: the launcher is not the
  // shell's library and shares none of its state.
  auto connection = connect_session_bus();
  if (!connection) return HandOver::NoInstance;
  auto invocation = this_invocation();
  if (!invocation) return std::unexpected(invocation.error());
  auto handed = hand_over(connection->get(), *address, *invocation);
  // Closed before the caller goes on: what was sent has been answered, nothing is left queued.
  g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
  if (!handed) return std::unexpected(handed.error());
  return *handed == Delivery::Delivered ? HandOver::Delivered : HandOver::NoInstance;
}

// The exported object on the application's bus connection, its registration, the name it owns and
// the callback it serves.
struct SingleInstance::Service {
  GObjectPtr<GDBusConnection> connection;
  Callback callback;
  guint registration = 0;
  std::string owned_name;

  Service(GObjectPtr<GDBusConnection> bus, Callback on_call)
      : connection(std::move(bus)), callback(std::move(on_call)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  ~Service() {
    if (registration) g_dbus_connection_unregister_object(connection.get(), registration);
    // The connection stays open for the shell's other services: the name is given back, after
    // the answer to the last hand-over, so that a later process can take it.
    if (!owned_name.empty()) {
      g_autoptr(GVariant) released = g_dbus_connection_call_sync(
          connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", owned_name.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    }
    g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
  }

  std::expected<void, std::string> export_object(const std::string& path) {
    static const GDBusInterfaceVTable vtable = {&Service::on_method_call, nullptr, nullptr, {}};
    // GDBus dispatches calls on the thread-default context of the registering thread; pin
    // them to the global default context, which the main loop runs.
    g_main_context_push_thread_default(g_main_context_default());
    g_autoptr(GError) error = nullptr;
    registration = g_dbus_connection_register_object(
        connection.get(), path.c_str(), interface_info(), &vtable, this, nullptr, &error);
    g_main_context_pop_thread_default(g_main_context_default());
    if (!registration) return std::unexpected(std::string(error->message));
    return {};
  }

  // Our name request, repeated while an owner we found disappears before our hand-over.
  std::expected<InstanceRole, std::string> take_name_or_hand_over(const InstanceAddress& address) {
    std::optional<Invocation> own;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
      const auto reply = request_name(connection.get(), address.bus_name);
      if (reply == NameReply::Owned) {
        owned_name = address.bus_name;
        return InstanceRole::Primary;
      }
      if (reply == NameReply::Refused) return InstanceRole::Alone;
      if (!own) {
        auto read = this_invocation();
        if (!read) return std::unexpected(read.error());
        own = std::move(*read);
      }
      auto handed = hand_over(connection.get(), address, *own);
      if (!handed) return std::unexpected(handed.error());
      if (*handed == Delivery::Delivered) return InstanceRole::Forwarded;
    }
    return std::unexpected("the owner of " + address.bus_name + " kept changing");
  }

  // The token a hand-over's platform data carries, if any; entries of other types are ignored.
  static std::string token_in(GVariant* platform_data) {
    const char* activation = nullptr;
    const char* startup = nullptr;
    g_variant_lookup(platform_data, kActivationTokenKey, "&s", &activation);
    g_variant_lookup(platform_data, kStartupIdKey, "&s", &startup);
    return activation_token_of(activation ? activation : "", startup ? startup : "");
  }

  // GDBus has already refused unknown methods and arguments that do not match the method's.
  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
    g_autofree const char** argv = nullptr;
    const char* cwd = nullptr;
    std::string token;
    if (std::string_view(method) == kSingleInstancePlatformMethod) {
      g_autoptr(GVariant) platform = nullptr;
      g_variant_get(parameters, "(^a&s&s@a{sv})", &argv, &cwd, &platform);
      token = token_in(platform);
    } else {
      g_variant_get(parameters, "(^a&s&s)", &argv, &cwd);
    }
    std::vector<std::string> arguments;
    for (const char** argument = argv; *argument; ++argument) arguments.emplace_back(*argument);

    auto failure =
        static_cast<Service*>(data)->run_callback(std::move(arguments), cwd, std::move(token));
    if (failure) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 failure->c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // An exception must not unwind through GDBus's C frames; the caller learns of it instead.
  std::optional<std::string> run_callback(std::vector<std::string> argv, std::string cwd,
                                          std::string token) {
    try {
      if (callback) callback(std::move(argv), std::move(cwd), std::move(token));
      return std::nullopt;
    } catch (const std::exception& error) {
      return std::string("the running instance failed: ") + error.what();
    } catch (...) {
      return std::string("the running instance failed");
    }
  }
};

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

std::expected<InstanceRole, std::string> SingleInstance::claim(std::string_view identifier,
                                                               Callback callback,
                                                               GDBusConnection* bus) {
  if (claimed_) return std::unexpected(std::string("the single instance was already claimed"));
  claimed_ = true;
  const auto address = checked_address(identifier);
  if (!address) return std::unexpected(address.error());
  if (!bus) return InstanceRole::Alone;

  auto service = std::make_unique<Service>(retain(bus), std::move(callback));
  // Exported before the name is ours, so that no caller finds the name without the object.
  if (auto exported = service->export_object(address->object_path); !exported) {
    return std::unexpected(exported.error());
  }
  auto role = service->take_name_or_hand_over(*address);
  if (role && *role == InstanceRole::Primary) service_ = std::move(service);
  return role;
}

}  // namespace quorvin::shell
