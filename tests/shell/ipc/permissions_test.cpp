/*
 * Checks the two stages that decide whether a page may call a command. resolve_permissions turns
 * named permissions and capabilities into tables of allowed and denied grants for one platform;
 * AccessControl::compile turns such tables into a checker, whose check weighs a command against
 * the window label, web view label and page address of its caller. The check tests start from
 * hand-written tables, so they do not depend on resolving, and LabelPattern, the label matching,
 * is also tested alone.
 */
#include "shell/ipc/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvin::shell {
namespace {

// A table shaped like the application's, plus the kinds of grant it does not use.
ResolvedPermissions fixture() {
  // An origin without a path covers any path, query and fragment below it, but no other scheme,
  // host or port.
  const Grant main_on_service{"https://app.example", {"main"}, {}, std::nullopt};
  ResolvedPermissions tables;
  tables.allowed["show"] = {main_on_service};
  tables.allowed["denied_too"] = {main_on_service};
  // Without a page address the grant is for local pages, those under the origin handed to compile,
  // and a page of the remote service does not pass.
  tables.allowed["local_only"] = {Grant{std::nullopt, {"main"}, {}, std::nullopt}};
  // An empty window list does not block the grant: a call from window "any" passes because its web
  // view "panel-3" fits the pattern.
  tables.allowed["by_webview"] = {Grant{"https://app.example", {}, {"panel-*"}, std::nullopt}};
  // In "second-window" the question mark takes the "o" and the star takes "-window". In
  // "sec-window" the question mark takes the hyphen, and the "n" then meets a "w", so the match
  // fails.
  tables.allowed["by_glob"] = {Grant{"https://app.example", {"sec?nd*"}, {}, std::nullopt}};
  // Once path, query and fragment are written out, each must agree: another tab number, a dropped
  // fragment or another path refuses the call.
  tables.allowed["one_page"] = {
      Grant{"https://app.example/inbox?tab=1#top", {"main"}, {}, std::nullopt}};
  // The same grant stands in both tables, so a refusal of this command shows that a denial
  // outweighs an allowance.
  tables.denied["denied_too"] = {main_on_service};
  return tables;
}

// One call and its expected outcome; the name serves just to label a failure.
struct CheckCase {
  const char* name;
  const char* command;
  const char* window;
  const char* webview;
  const char* url;
  bool admitted;
};

// Addresses are compared by meaning: the default port written out and an upper-case host still
// match, while credentials in the address refuse the call. Command names and labels are compared
// exactly, including case and trailing spaces.
const CheckCase kCases[] = {
    {"dashboard", "show", "main", "main", "https://app.example/dashboard", true},
    {"other path query fragment", "show", "main", "main", "https://app.example/a/b?x=1#f", true},
    {"bare origin", "show", "main", "main", "https://app.example", true},
    {"default port written out", "show", "main", "main", "https://app.example:443/x", true},
    {"upper-case host", "show", "main", "main", "https://APP.example/dashboard", true},
    {"other port", "show", "main", "main", "https://app.example:8443/dashboard", false},
    {"plain http", "show", "main", "main", "http://app.example/dashboard", false},
    {"other host", "show", "main", "main", "https://evil.example/dashboard", false},
    {"suffixed host", "show", "main", "main", "https://app.example.evil.example/", false},
    {"credentials", "show", "main", "main", "https://u:p@app.example/dashboard", false},
    {"second window", "show", "second", "second", "https://app.example/dashboard", false},
    {"label prefix only", "show", "main2", "main2", "https://app.example/dashboard", false},
    {"startup page", "show", "main", "main", "quorvin://localhost/index.html", false},
    {"no address", "show", "main", "main", "", false},
    {"not an address", "show", "main", "main", "dashboard", false},
    {"name differs in case", "Show", "main", "main", "https://app.example/dashboard", false},
    {"name with a space", "show ", "main", "main", "https://app.example/dashboard", false},
    {"ungranted name", "plugin:notification|notify", "main", "main", "https://app.example/", false},
    {"denial wins", "denied_too", "main", "main", "https://app.example/dashboard", false},
    {"local page", "local_only", "main", "main", "quorvin://localhost/index.html", true},
    {"local origin root", "local_only", "main", "main", "quorvin://localhost/", true},
    {"remote page, local grant", "local_only", "main", "main", "https://app.example/", false},
    {"other local host", "local_only", "main", "main", "quorvin://elsewhere/index.html", false},
    {"local port", "local_only", "main", "main", "quorvin://localhost:1/index.html", false},
    {"other scheme, same host", "local_only", "main", "main", "other://localhost/", false},
    {"web view pattern", "by_webview", "any", "panel-3", "https://app.example/", true},
    {"web view pattern misses", "by_webview", "main", "main", "https://app.example/", false},
    {"window glob", "by_glob", "second-window", "x", "https://app.example/", true},
    {"window glob misses", "by_glob", "sec-window", "x", "https://app.example/", false},
    {"exact page", "one_page", "main", "main", "https://app.example/inbox?tab=1#top", true},
    {"exact page, other query", "one_page", "main", "main", "https://app.example/inbox?tab=2#top",
     false},
    {"exact page, no fragment", "one_page", "main", "main", "https://app.example/inbox?tab=1",
     false},
    {"exact page, other path", "one_page", "main", "main", "https://app.example/?tab=1#top", false},
};

TEST(AccessControl, ChecksCallsInOrder) {
  auto access = AccessControl::compile(fixture(), "quorvin://localhost");
  ASSERT_TRUE(access) << access.error();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = access->check(c.command, Caller{c.window, c.webview, c.url});
    EXPECT_EQ(result.has_value(), c.admitted);
    if (result) {
      // No command in the fixture has more than one allowing grant, so an admitted call yields
      // exactly one.
      EXPECT_EQ(result->size(), 1u);
    } else {
      // The message is the same for an unknown command, a denied one and a wrong page, and repeats
      // the name as the caller gave it.
      EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// A default-constructed checker has neither grants nor a local origin, so it refuses remote and
// local pages alike.
TEST(AccessControl, GrantsNothingByDefault) {
  const AccessControl nothing;
  EXPECT_FALSE(nothing.check("show", Caller{"main", "main", "https://app.example/"}));
  EXPECT_FALSE(nothing.check("show", Caller{"main", "main", "quorvin://localhost/"}));
}

TEST(AccessControl, RefusesToCompileWhatIsNoPattern) {
  ResolvedPermissions tables;
  tables.allowed["show"] = {Grant{"not a url", {"main"}, {}, std::nullopt}};
  // One unusable address fails the whole compile; the grant is not silently dropped.
  EXPECT_FALSE(AccessControl::compile(tables, "quorvin://localhost"));
  // The tables are empty here, so the failure can come from the local origin alone.
  EXPECT_FALSE(AccessControl::compile({}, "no origin"));
}

TEST(LabelPattern, Globs) {
  struct Case {
    const char* glob;
    const char* label;
    bool matches;
  };
  // Matching "a*bc" against "abcbc" needs a second try: taking the first "bc" leaves two
  // characters over, so the star must grow to cover them.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "mai", false},
      {"main", "main2", false},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"*", "anything", true},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"a*b*c", "axbxc", true},
      {"a*b*c", "axbxcx", false},
      {"a*bc", "abcbc", true},
      {"?", "", false},
      {"??", "ab", true},
      {"ma?n", "main", true},
      {"*main", "not-main", true},
      {"**", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelPattern(c.glob).matches(c.label), c.matches) << c.glob << " ~ " << c.label;
  }
  // A label is compared whole, past any NUL in it.
  EXPECT_FALSE(LabelPattern("main").matches(std::string_view("main\0x", 6)));
  // GLib reads a pattern up to its first NUL, also one without wildcards.
  EXPECT_TRUE(LabelPattern(std::string("ma\0in", 5)).matches("ma"));
}

TEST(ResolvePermissions, CapabilitiesBecomeGrantsForTheirPlatform) {
  const std::vector<Permission> permissions = {
      {"allow-a", {"a"}, {}},
      {"allow-b", {"b"}, {}},
      {"deny-b", {}, {"b"}},
  };
  // Under Desktop, "web" yields one grant for each of its two remote pages. "local" lists no
  // platform and so applies here too, "phone" is for Mobile alone, and "not-enabled" is missing
  // from the enabled list, so its star label must not reach any table.
  const std::vector<Capability> capabilities = {
      {"web",
       {"main"},
       {},
       RemotePages{{"https://x.example", "https://y.example"}},
       {Platform::Desktop},
       {"allow-a"}},
      {"local", {"main"}, {"v"}, LocalPages{}, {}, {"allow-b", "deny-b"}},
      {"phone", {"main"}, {}, LocalPages{}, {Platform::Mobile}, {"allow-a"}},
      {"not-enabled", {"*"}, {}, LocalPages{}, {}, {"allow-a"}},
  };
  const std::vector<std::string> enabled = {"web", "local", "phone"};
  auto resolved = resolve_permissions(permissions, capabilities, enabled, Platform::Desktop);
  ASSERT_TRUE(resolved) << resolved.error();
  const Grant on_x{"https://x.example", {"main"}, {}, std::nullopt};
  const Grant on_y{"https://y.example", {"main"}, {}, std::nullopt};
  const Grant local{std::nullopt, {"main"}, {"v"}, std::nullopt};
  // Whole tables are compared, so an extra grant under "a" from "phone" or "not-enabled" would
  // show. The grants under "a" follow the order of the remote pages.
  EXPECT_EQ(resolved->allowed, (GrantTable{{"a", {on_x, on_y}}, {"b", {local}}}));
  // A denial carries the same windows, web views and pages as an allowance from that capability.
  EXPECT_EQ(resolved->denied, (GrantTable{{"b", {local}}}));

  // A single unknown name fails the whole call, even though "web" beside it resolves.
  const std::vector<std::string> unknown_capability = {"web", "missing"};
  EXPECT_FALSE(
      resolve_permissions(permissions, capabilities, unknown_capability, Platform::Desktop));
  // The capability exists and is enabled, but it refers to a permission that is not defined, which
  // is also an error.
  const std::vector<Capability> unknown_permission = {
      {"web", {"main"}, {}, LocalPages{}, {}, {"allow-z"}}};
  const std::vector<std::string> web = {"web"};
  EXPECT_FALSE(resolve_permissions(permissions, unknown_permission, web, Platform::Desktop));
}

}  // namespace
}  // namespace quorvin::shell
