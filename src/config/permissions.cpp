/*
 * Turns the command table and a short table of capabilities into the permission lists, and those
 * into the desktop's compiled access control. A capability names its permissions by identifier, so
 * both builders form the names with identifier() and must stay in step. The lists are built on
 * first use and then shared, while desktop_grants and access_control do their work again on every
 * call.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "config/commands.hpp"
#include "config/config.hpp"

namespace quorvin::config {
namespace {

using shell::Capability;
using shell::Permission;
using shell::Platform;
using shell::RemotePages;

// The declared capabilities: each grants the commands of one feature on one platform.
struct CapabilityRow {
  std::string_view identifier;
  Platform platform;
  Feature feature;
};
// The notification commands take two rows because a row carries a single platform. The array size
// has to follow the number of rows.
constexpr std::array<CapabilityRow, 3> kCapabilities = {{
    {"desktop-oauth", Platform::Desktop, Feature::NativeOauth},
    {"desktop-notifications", Platform::Desktop, Feature::DesktopNotifications},
    {"mobile-notifications", Platform::Mobile, Feature::DesktopNotifications},
}};

// Given "allow-" and "show_desktop_notification" this yields "allow-show-desktop-notification";
// the prefix is taken as it is.
std::string identifier(std::string_view prefix, std::string_view command) {
  std::string text(prefix);
  for (const char c : command) text += c == '_' ? '-' : c;
  return text;
}

std::vector<Permission> make_permissions() {
  std::vector<std::string_view> commands(kCommandNames.begin(), kCommandNames.end());
  // Sorted before the underscores become hyphens: both characters come before the lower-case
  // letters, so names made of these keep their order.
  std::ranges::sort(commands);
  std::vector<Permission> permissions;
  for (const auto command : commands) {
    permissions.push_back({identifier("allow-", command), {std::string(command)}, {}});
  }
  // A second loop rather than a second push in the first one, since "allow-" identifiers sort
  // before "deny-" ones.
  for (const auto command : commands) {
    permissions.push_back({identifier("deny-", command), {}, {std::string(command)}});
  }
  return permissions;
}

// The allow permissions of a feature's commands, in table order.
std::vector<std::string> allow_permissions(Feature feature) {
  std::vector<std::string> grants;
  for_each_command([&](auto row) {
    if (row.feature == feature) grants.push_back(identifier("allow-", row.name));
  });
  return grants;
}

std::vector<Capability> make_capabilities() {
  std::vector<Capability> capabilities;
  for (const auto& row : kCapabilities) {
    capabilities.push_back({.identifier = std::string(row.identifier),
                            .windows = {std::string(kMainWindow)},
                            .webviews = {},
                            .pages = RemotePages{{std::string(kServiceOrigin)}},
                            .platforms = {row.platform},
                            .permissions = allow_permissions(row.feature)});
  }
  return capabilities;
}

}  // namespace

std::span<const Permission> application_permissions() {
  // Initialised once, even with several threads calling, and not changed afterwards, so the
  // returned span stays valid.
  static const std::vector<Permission> permissions = make_permissions();
  return permissions;
}

std::span<const Capability> application_capabilities() {
  static const std::vector<Capability> capabilities = make_capabilities();
  return capabilities;
}

std::span<const std::string> enabled_capabilities() {
  // Every declared capability is enabled.
  static const std::vector<std::string> enabled = [] {
    std::vector<std::string> identifiers;
    for (const auto& row : kCapabilities) identifiers.emplace_back(row.identifier);
    return identifiers;
  }();
  return enabled;
}

shell::ResolvedPermissions desktop_grants() {
  auto resolved = shell::resolve_permissions(application_permissions(), application_capabilities(),
                                             enabled_capabilities(), Platform::Desktop);
  if (!resolved) throw std::logic_error(resolved.error());
  // *resolved is an lvalue, so without the move the table would be copied.
  return std::move(*resolved);
}

shell::AccessControl access_control() {
  auto compiled = shell::AccessControl::compile(desktop_grants(), kAssetOrigin);
  if (!compiled) throw std::logic_error(compiled.error());
  return std::move(*compiled);
}

}  // namespace quorvin::config
