/*
 * Looks up the session bus address and opens a private connection to it, returning GLib's message
 * if either step fails.
 */
#include "shell/desktop/session_bus.hpp"

namespace quorvin::shell {

std::expected<GObjectPtr<GDBusConnection>, std::string> connect_session_bus() {
  g_autoptr(GError) error = nullptr;
  g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(std::string(error->message));
  // The MESSAGE_BUS_CONNECTION flag makes GDBus send the Hello call that the bus requires before
  // other calls.
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) return std::unexpected(std::string(error->message));
  return connection;
}
}  // namespace quorvin::shell
