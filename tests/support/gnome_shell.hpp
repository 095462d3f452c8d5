#pragma once

// GNOME Shell's side of a test session (tests/support/gnome-session): JavaScript evaluated inside
// the shell, which the tests use for what a user's desktop does (focus, window placement, input).

#include <gio/gio.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvin::testing {

// Runs `script` inside GNOME Shell (org.gnome.Shell.Eval on the session bus) and returns its
// result as JSON; {"error": …} when the bus, the call or the script fails.
inline nlohmann::json gnome_eval(const std::string& script) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {{"error", "no session bus"}};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
      g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!reply) return {{"error", error->message}};
  gboolean ok = FALSE;
  const char* result = nullptr;
  g_variant_get(reply, "(b&s)", &ok, &result);
  if (!ok) return {{"error", result}};
  return std::string_view(result).empty() ? nlohmann::json()
                                          : nlohmann::json::parse(result, nullptr, false);
}

}  // namespace quorvin::testing
