#include "shell/desktop/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <expected>
#include <optional>
#include <string>

#include "shell/core/app.hpp"
#include "shell/desktop/application_bus.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {

ColorScheme color_scheme_from_portal(std::uint32_t value) {
  switch (value) {
    case 1:
      return ColorScheme::Dark;
    case 2:
      return ColorScheme::Light;
    default:
      return ColorScheme::NoPreference;
  }
}

ColorScheme color_scheme_from_gnome(std::string_view value) {
  if (value == "prefer-dark") return ColorScheme::Dark;
  if (value == "prefer-light") return ColorScheme::Light;
  return ColorScheme::NoPreference;
}

bool prefers_dark(ColorScheme scheme, bool initially_dark) {
  switch (scheme) {
    case ColorScheme::Dark:
      return true;
    case ColorScheme::Light:
      return false;
    case ColorScheme::NoPreference:
      break;
  }
  return initially_dark;
}

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kPortalInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorSchemeKey[] = "color-scheme";
constexpr char kGnomeSchema[] = "org.gnome.desktop.interface";
constexpr char kPreferDark[] = "gtk-application-prefer-dark-theme";
// A portal that is started on demand answers well within this; without an answer the desktop's
// setting is read instead. Where no portal is installed the bus answers at once.
constexpr int kPortalTimeoutMs = 3000;

// The portal's value, wrapped in one variant or (older portals' Read) two.
std::expected<std::uint32_t, std::string> portal_value(GVariant* value) {
  g_autoptr(GVariant) inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* unboxed = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unboxed;
  }
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    return std::unexpected(std::string("the portal's color scheme is no uint32"));
  }
  return g_variant_get_uint32(inner);
}

class ColorSchemePlugin final : public Plugin {
 public:
  ColorSchemePlugin() = default;
  ColorSchemePlugin(const ColorSchemePlugin&) = delete;
  ColorSchemePlugin& operator=(const ColorSchemePlugin&) = delete;

  ~ColorSchemePlugin() override {
    if (cancellation_) cancellation_->cancel();
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  }

  std::string_view name() const override { return "color-scheme"; }

  // Never fails: a desktop that says nothing leaves GTK's own setting alone. GTK's settings do
  // not exist yet: the desktop is asked once the display is open.
  std::expected<PluginStart, std::string> initialize(AppHandle app) override {
    cancellation_.emplace(app.cancellation());
    if (auto bus = application_session_bus(app)) {
      bus_ = retain(*bus);
      // Subscribed first, so that no change between the answer and the subscription is lost.
      subscription_ = g_dbus_connection_signal_subscribe(
          bus_.get(), kPortalName, kPortalInterface, "SettingChanged", kPortalPath, kAppearance,
          G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
    }
    return PluginStart::Continue;
  }

  // Before the first window, so that its first frame and its first page have the desktop's
  // style: the portal is asked and waited for (it answers at once, or is not there).
  void display_opened(AppHandle) override {
    settings_ = gtk_settings_get_default();
    if (!settings_) return;  // no display: nothing to style
    gboolean dark = FALSE;
    g_object_get(settings_, kPreferDark, &dark, nullptr);
    initially_dark_ = dark;
    if (!bus_) return follow_gnome_setting();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_.get(), kPortalName, kPortalPath, kPortalInterface, "Read",
        g_variant_new("(ss)", kAppearance, kColorSchemeKey), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kPortalTimeoutMs, cancellation_->token().cancellable(), &error);
    portal_answered(reply);
  }

 private:
  void apply(ColorScheme scheme) {
    const gboolean dark = prefers_dark(scheme, initially_dark_);
    gboolean current = FALSE;
    g_object_get(settings_, kPreferDark, &current, nullptr);
    if (current != dark) g_object_set(settings_, kPreferDark, dark, nullptr);
  }

  // No portal, or one without the appearance settings: the desktop's own setting, if any.
  void portal_answered(GVariant* reply) {
    if (!reply) return follow_gnome_setting();
    g_autoptr(GVariant) boxed = g_variant_get_child_value(reply, 0);
    if (auto value = portal_value(boxed)) {
      apply(color_scheme_from_portal(*value));
    } else {
      follow_gnome_setting();
    }
  }

  static void on_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                                 const char*, GVariant* parameters, gpointer data) {
    barrier("the portal's color scheme changed", [&] {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
      const char* space = nullptr;
      const char* key = nullptr;
      g_autoptr(GVariant) value = nullptr;
      g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
      if (std::string_view(space) != kAppearance || std::string_view(key) != kColorSchemeKey) {
        return;
      }
      auto& self = *static_cast<ColorSchemePlugin*>(data);
      if (auto scheme = portal_value(value); scheme && self.settings_ && !self.gnome_) {
        self.apply(color_scheme_from_portal(*scheme));
      }
    });
  }

  // GNOME's own setting, where its schema is installed.
  void follow_gnome_setting() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return;
    g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
    if (!schema || !g_settings_schema_has_key(schema, kColorSchemeKey)) return;
    gnome_.reset(g_settings_new_full(schema, nullptr, nullptr));
    gnome_changed_ =
        ScopedSignal(gnome_.get(), g_signal_connect(gnome_.get(), "changed::color-scheme",
                                                    G_CALLBACK(on_gnome_changed), this));
    read_gnome_setting();
  }

  void read_gnome_setting() {
    g_autofree char* value = g_settings_get_string(gnome_.get(), kColorSchemeKey);
    apply(color_scheme_from_gnome(value ? value : ""));
  }

  static void on_gnome_changed(GSettings*, const char*, gpointer data) {
    barrier("GNOME's color scheme changed",
            [&] { static_cast<ColorSchemePlugin*>(data)->read_gnome_setting(); });
  }

  GtkSettings* settings_ = nullptr;
  bool initially_dark_ = false;
  GObjectPtr<GDBusConnection> bus_;
  // Made under the application's at initialisation; cancelled here at the latest.
  std::optional<CancelSource> cancellation_;
  guint subscription_ = 0;
  GObjectPtr<GSettings> gnome_;
  ScopedSignal gnome_changed_;
};

}  // namespace

std::unique_ptr<Plugin> color_scheme_plugin() {
  return std::make_unique<ColorSchemePlugin>();
}

}  // namespace quorvin::shell
