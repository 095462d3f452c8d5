#pragma once

// The product's configuration, fixed when the program is built. Nothing at run time changes it.

#include <string_view>

#include "config/identity.hpp"
#include "shell/core/context.hpp"

#ifndef QUORVIN_SERVICE_ORIGIN
#error "the build passes QUORVIN_SERVICE_ORIGIN, the origin of the remote service"
#endif

namespace quorvin::config {

// The label of the application's only window.
inline constexpr std::string_view kMainWindow = "main";

// The https origin of the remote service and the dashboard on it.
inline constexpr std::string_view kServiceOrigin = QUORVIN_SERVICE_ORIGIN;
inline constexpr std::string_view kDashboardUrl = QUORVIN_SERVICE_ORIGIN "/dashboard";

// Deep links of this scheme are handed to the application.
inline constexpr std::string_view kDeepLinkScheme = "cz.quorvin.app";

// The embedded startup page is served under this scheme, host "localhost", no port.
inline constexpr std::string_view kAssetScheme = "quorvin";
inline constexpr std::string_view kAssetOrigin = "quorvin://localhost";
inline constexpr std::string_view kStartupPageUrl = "quorvin://localhost/index.html";

// The page calls the native commands through this global; the bridge's message handler is named
// with this prefix and a random part per window.
inline constexpr std::string_view kPageInterface = "__QUORVIN_IPC__";
inline constexpr std::string_view kBridgeWorld = "quorvin-ipc";

// Desktop notifications name the application and its desktop entry.
inline constexpr std::string_view kDesktopEntry = "cz.quorvin.app";
// The application's icon in the icon theme (the package installs it under hicolor).
inline constexpr std::string_view kIconName = "cz.quorvin.app";

// Content security policies of the embedded pages; release builds use the production one.
std::string_view production_policy();
std::string_view development_policy();

// The startup page's texts per language, as the JSON text handed to the page.
std::string_view startup_catalog();

// The application context: configuration, asset table, default icon and package information.
shell::Context build_context();

}  // namespace quorvin::config
