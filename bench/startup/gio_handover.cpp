// The baseline of the second-start benchmark: a program that links only GIO and hands its command
// line to the running shell over the session bus, the same call a second shell process makes.

#include <gio/gio.h>

#include <cstdio>

#include "config/config.hpp"
#include "shell/desktop/single_instance.hpp"

int main(int argc, char** argv) {
  const auto address = quorvin::shell::instance_address(quorvin::config::kIdentifier);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "gio_handover: %s\n", error->message);
    return 1;
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_STRING_ARRAY);
  for (int i = 0; i < argc; ++i) g_variant_builder_add(&arguments, "s", argv[i]);
  g_autofree char* cwd = g_get_current_dir();
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, address.bus_name.c_str(), address.object_path.c_str(),
      quorvin::shell::kSingleInstanceInterface, quorvin::shell::kSingleInstanceMethod,
      g_variant_new("(ass)", &arguments, cwd), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      -1, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "gio_handover: %s\n", error->message);
    return 1;
  }
  return 0;
}
