/*
 * Checks who may call the application's commands, from the permission list through the grant table
 * to the final decision. application_permissions() names an allow and a deny for each command,
 * desktop_grants() says which are in force, and access_control() answers for a given caller. The
 * outcome is that these commands open only to pages of the service origin in the main window.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"

namespace quorvin::config {
namespace {

using shell::Caller;
using shell::Grant;
using shell::GrantTable;

// The tests below loop over this list, and the grant table must hold exactly these commands. A new
// command goes in here and into the identifiers spelled out in the first test.
const char* const kCommands[] = {"ack_desktop_notification", "open_native_oauth",
                                 "read_desktop_notification", "read_native_oauth_callback",
                                 "show_desktop_notification"};

TEST(Permissions, OneAllowAndOneDenyPerCommand) {
  std::vector<std::string> identifiers;
  for (const auto& permission : application_permissions()) {
    identifiers.push_back(permission.identifier);
    const bool allow = permission.identifier.starts_with("allow-");
    // The prefix decides which list must hold the command; the other has to be empty, so no
    // permission both allows and denies.
    const auto& commands = allow ? permission.allowed : permission.denied;
    EXPECT_TRUE((allow ? permission.denied : permission.allowed).empty()) << permission.identifier;
    // Fatal, because commands[0] is read below.
    ASSERT_EQ(commands.size(), 1u) << permission.identifier;
    std::string expected = allow ? "allow-" : "deny-";
    // The identifier is the command with hyphens for underscores: "open_native_oauth" gives
    // "allow-open-native-oauth".
    for (const char c : commands[0]) expected += c == '_' ? '-' : c;
    EXPECT_EQ(permission.identifier, expected);
  }
  // All allows come before all denies, each group sorted by command.
  EXPECT_EQ(identifiers, (std::vector<std::string>{
                             "allow-ack-desktop-notification", "allow-open-native-oauth",
                             "allow-read-desktop-notification", "allow-read-native-oauth-callback",
                             "allow-show-desktop-notification", "deny-ack-desktop-notification",
                             "deny-open-native-oauth", "deny-read-desktop-notification",
                             "deny-read-native-oauth-callback", "deny-show-desktop-notification"}));
}

TEST(Permissions, TheDesktopGrantTable) {
  const auto grants = desktop_grants();
  const Grant dashboard{std::string(kServiceOrigin), {"main"}, {}, std::nullopt};
  GrantTable expected;
  // Each command has this single grant. A second grant, or a command outside the list, breaks the
  // equality below.
  for (const char* command : kCommands) expected[command] = {dashboard};
  EXPECT_EQ(grants.allowed, expected);
  // Deny permissions are defined, but none is in force on the desktop.
  EXPECT_TRUE(grants.denied.empty());
  EXPECT_EQ(std::vector<std::string>(enabled_capabilities().begin(), enabled_capabilities().end()),
            build_context().config.capabilities);
}

TEST(Permissions, OnlyTheServiceOriginInTheMainWindow) {
  const auto access = access_control();
  const std::string origin(kServiceOrigin);
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(access.check(command, Caller{"main", "main", kDashboardUrl}));
    // Path, query and fragment play no part in the decision; the origin does.
    EXPECT_TRUE(access.check(command, Caller{"main", "main", origin + "/a?b=c#d"}));
    // The built-in start page is refused even in the main window, since its origin is not the
    // service's.
    EXPECT_FALSE(access.check(command, Caller{"main", "main", kStartupPageUrl}));
    EXPECT_FALSE(access.check(command, Caller{"second", "second", kDashboardUrl}));
    EXPECT_FALSE(access.check(command, Caller{"main", "main", "https://example.com/dashboard"}));
  }
  // A command without a grant is refused even to the caller accepted above, so plugin commands
  // stay closed until they are granted.
  for (const char* other : {"plugin:notification|notify", "plugin:deep-link|get-current",
                            "plugin:opener|open-url", "plugin:updater|check", "notify"}) {
    EXPECT_FALSE(access.check(other, Caller{"main", "main", kDashboardUrl})) << other;
  }
}

// The application takes its permissions from the context, so the same answers are checked there.
TEST(Permissions, TheContextCarriesThem) {
  const auto context = build_context();
  for (const char* command : kCommands) {
    EXPECT_TRUE(context.permissions.check(command, Caller{"main", "main", kDashboardUrl}));
    EXPECT_FALSE(context.permissions.check(command, Caller{"main", "main", kStartupPageUrl}));
  }
}

}  // namespace
}  // namespace quorvin::config
