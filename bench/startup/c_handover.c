/* A baseline of the second-start benchmark written without any code of the shell: plain C on
 * GIO, doing what a second instance does. It asks the session bus for the instance name, which
 * the running shell holds, and then hands its command line (and empty platform data) to the
 * owner in one call. The bus name and object path are derived from QUORVIN_BENCH_IDENTIFIER. */

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#define BUS_NAME QUORVIN_BENCH_IDENTIFIER ".SingleInstance"

static int fail(const char *what, GError *error) {
  fprintf(stderr, "c_handover: %s: %s\n", what, error ? error->message : "unexpected answer");
  return 1;
}

int main(int argc, char **argv) {
  g_autoptr(GError) error = NULL;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) return fail("no session bus", error);

  /* 4: DBUS_NAME_FLAG_DO_NOT_QUEUE. 3 is the answer while another instance owns it. */
  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", BUS_NAME, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  if (!owned) return fail("RequestName", error);
  guint32 code = 0;
  g_variant_get(owned, "(u)", &code);
  if (code != 3) return fail("no running instance owns " BUS_NAME, NULL);

  char path[sizeof(BUS_NAME) + 1] = "/";
  for (size_t i = 0; i < strlen(BUS_NAME); ++i) {
    path[i + 1] = BUS_NAME[i] == '.' ? '/' : BUS_NAME[i] == '-' ? '_' : BUS_NAME[i];
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_STRING_ARRAY);
  for (int i = 0; i < argc; ++i) g_variant_builder_add(&arguments, "s", argv[i]);
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  g_autofree char *cwd = g_get_current_dir();
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, BUS_NAME, path, "org.SingleInstance.DBus", "ExecuteCallbackWithPlatformData",
      g_variant_new("(assa{sv})", &arguments, cwd, &platform), G_VARIANT_TYPE_UNIT,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, NULL, &error);
  if (!reply) return fail("the hand-over", error);
  return 0;
}
