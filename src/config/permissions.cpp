#include "config/permissions.hpp"

#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace quorvin::config {
namespace {

using shell::Capability;
using shell::Permission;
using shell::Platform;
using shell::RemotePages;

constexpr std::array<std::string_view, 5> kCommands = {
    "ack_desktop_notification",   "open_native_oauth",         "read_desktop_notification",
    "read_native_oauth_callback", "show_desktop_notification",
};

std::string identifier(std::string_view prefix, std::string_view command) {
  std::string text(prefix);
  for (const char c : command) text += c == '_' ? '-' : c;
  return text;
}

std::vector<Permission> make_permissions() {
  std::vector<Permission> permissions;
  for (const auto command : kCommands) {
    permissions.push_back({identifier("allow-", command), {std::string(command)}, {}});
  }
  for (const auto command : kCommands) {
    permissions.push_back({identifier("deny-", command), {}, {std::string(command)}});
  }
  return permissions;
}

Capability remote_capability(std::string id, Platform platform, std::vector<std::string> grants) {
  return Capability{.identifier = std::move(id),
                    .windows = {"main"},
                    .webviews = {},
                    .pages = RemotePages{{std::string(kServiceOrigin)}},
                    .platforms = {platform},
                    .permissions = std::move(grants)};
}

std::vector<Capability> make_capabilities() {
  const std::vector<std::string> notifications = {"allow-show-desktop-notification",
                                                  "allow-read-desktop-notification",
                                                  "allow-ack-desktop-notification"};
  return {
      remote_capability("desktop-oauth", Platform::Desktop,
                        {"allow-open-native-oauth", "allow-read-native-oauth-callback"}),
      remote_capability("desktop-notifications", Platform::Desktop, notifications),
      remote_capability("mobile-notifications", Platform::Mobile, notifications),
  };
}

}  // namespace

std::span<const Permission> application_permissions() {
  static const std::vector<Permission> permissions = make_permissions();
  return permissions;
}

std::span<const Capability> application_capabilities() {
  static const std::vector<Capability> capabilities = make_capabilities();
  return capabilities;
}

std::span<const std::string> enabled_capabilities() {
  static const std::vector<std::string> enabled = {"desktop-oauth", "desktop-notifications",
                                                   "mobile-notifications"};
  return enabled;
}

shell::ResolvedPermissions desktop_grants() {
  auto resolved = shell::resolve_permissions(application_permissions(), application_capabilities(),
                                             enabled_capabilities(), Platform::Desktop);
  if (!resolved) throw std::logic_error(resolved.error());
  return std::move(*resolved);
}

shell::AccessControl access_control() {
  auto compiled = shell::AccessControl::compile(desktop_grants(), kAssetOrigin);
  if (!compiled) throw std::logic_error(compiled.error());
  return std::move(*compiled);
}

}  // namespace quorvin::config
