#pragma once

// The application's permissions, derived from the command table: an allow and a deny permission
// for each command, the capabilities that bind them to the main window on the service origin, and
// the grant table they resolve to on the desktop. Fixed at build time; compiled once into the
// context.

#include <span>
#include <string>

#include "shell/ipc/permissions.hpp"

namespace quorvin::config {

// Two permissions per command, "allow-" or "deny-" and the command name with hyphens for
// underscores, in the order of their identifiers.
std::span<const shell::Permission> application_permissions();
// The declared capabilities: desktop-oauth, desktop-notifications, mobile-notifications.
std::span<const shell::Capability> application_capabilities();
// The capabilities the configuration enables: all of them.
std::span<const std::string> enabled_capabilities();

// What the enabled capabilities resolve to on the desktop.
shell::ResolvedPermissions desktop_grants();
// The desktop grant table compiled against the asset origin; throws if the tables are inconsistent,
// which the configuration's tests rule out.
shell::AccessControl access_control();

}  // namespace quorvin::config
