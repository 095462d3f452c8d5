#pragma once

// The desktop's choice between a light and a dark style. GTK 3 reads neither the settings
// portal nor GNOME's setting by itself: this service maps them to GTK's
// "gtk-application-prefer-dark-theme", which the window and the web views' prefers-color-scheme
// follow, at start and whenever the desktop's choice changes.

#include <cstdint>
#include <memory>
#include <string_view>

#include "shell/core/plugin.hpp"

namespace quorvin::shell {

enum class ColorScheme { NoPreference, Dark, Light };

// The settings portal's org.freedesktop.appearance "color-scheme": 0 no preference, 1 dark,
// 2 light; any other value counts as no preference.
ColorScheme color_scheme_from_portal(std::uint32_t value);

// GNOME's org.gnome.desktop.interface "color-scheme": "default", "prefer-dark" or
// "prefer-light"; anything else counts as no preference.
ColorScheme color_scheme_from_gnome(std::string_view value);

// Whether GTK should prefer its dark variant. Without a preference the setting stays what it was
// before the desktop was asked (the user's GTK settings decide).
bool prefers_dark(ColorScheme scheme, bool initially_dark);

// Follows org.freedesktop.portal.Settings on the session bus; where no portal answers, GNOME's
// GSettings key (when its schema is installed); where neither is there, changes nothing.
std::unique_ptr<Plugin> color_scheme_plugin();

}  // namespace quorvin::shell
