/*
 * Decides whether a caller may run a command. Declared permissions and enabled capabilities are
 * first resolved into allow and deny tables keyed by command name, then compiled into rules with
 * parsed URL patterns and label patterns. A check looks up the command in both tables and compares
 * the rules with the caller's labels and page address; denials are read first and win. Errors in
 * the declarations surface while resolving or compiling, so a check can only admit or refuse.
 */
#include "shell/ipc/permissions.hpp"

#include <glib.h>

#include <algorithm>

namespace quorvin::shell {
namespace {

bool applies_to(const Capability& capability, Platform platform) {
  return capability.platforms.empty() ||
         std::ranges::find(capability.platforms, platform) != capability.platforms.end();
}

// Makes one grant per remote URL, or a single grant without a URL for local pages. Two URLs give
// two grants with the same labels, and an empty URL list gives none, so such a capability grants
// nothing.
std::vector<Grant> grants_of(const Capability& capability) {
  std::vector<Grant> grants;
  if (const auto* remote = std::get_if<RemotePages>(&capability.pages)) {
    for (const auto& url : remote->urls) {
      grants.push_back({url, capability.windows, capability.webviews, std::nullopt});
    }
  } else {
    grants.push_back({std::nullopt, capability.windows, capability.webviews, std::nullopt});
  }
  return grants;
}

void add(GrantTable& table, const std::vector<std::string>& commands,
         const std::vector<Grant>& grants) {
  for (const auto& command : commands) {
    auto& entries = table[command];
    entries.insert(entries.end(), grants.begin(), grants.end());
  }
}

// Scheme, host and port must all be equal. An address that did not parse or has no host is not
// local.
bool is_local(const std::optional<url::Url>& origin, const std::optional<url::Url>& page) {
  return origin && page && page->scheme() == origin->scheme() && page->has_host() &&
         page->host() == origin->host() && page->port() == origin->port();
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const LabelPattern& p) { return p.matches(label); });
}

// A rule with a URL pattern never applies to a local page, even if the pattern would match its
// address. One matching label is enough, of the window or of the web view: with windows {"main"}
// and no web views, any web view in "main" matches. With both lists empty the rule matches nobody.
bool rule_matches(const AccessControl::Rule& rule, bool local, const std::optional<url::Url>& page,
                  const Caller& caller) {
  const bool origin_matches = rule.remote ? !local && page && rule.remote->matches(*page) : local;
  return origin_matches &&
         (any_matches(rule.windows, caller.window) || any_matches(rule.webviews, caller.webview));
}

}  // namespace

std::expected<ResolvedPermissions, std::string> resolve_permissions(
    std::span<const Permission> permissions, std::span<const Capability> capabilities,
    std::span<const std::string> enabled, Platform platform) {
  // The keys and pointers refer into `permissions`, so the map must not outlive this call.
  std::map<std::string_view, const Permission*, std::less<>> by_identifier;
  for (const auto& permission : permissions) {
    if (!by_identifier.emplace(permission.identifier, &permission).second) {
      return std::unexpected("permission declared twice: " + permission.identifier);
    }
  }
  ResolvedPermissions resolved;
  for (const auto& identifier : enabled) {
    const auto capability = std::ranges::find(capabilities, identifier, &Capability::identifier);
    if (capability == capabilities.end()) {
      return std::unexpected("capability enabled but not declared: " + identifier);
    }
    // Skipped before its permission names are looked up, so an undeclared name in a capability for
    // another platform raises no error.
    if (!applies_to(*capability, platform)) continue;
    const auto grants = grants_of(*capability);
    for (const auto& name : capability->permissions) {
      const auto permission = by_identifier.find(name);
      if (permission == by_identifier.end()) {
        return std::unexpected("capability " + identifier +
                               " names an undeclared permission: " + name);
      }
      add(resolved.allowed, permission->second->allowed, grants);
      // Denials carry the same grants as the allowances, so they hold only for the windows, web
      // views and pages of this capability.
      add(resolved.denied, permission->second->denied, grants);
    }
  }
  return resolved;
}

bool LabelPattern::matches(std::string_view label) const {
  // GLib reads the label up to its first NUL: a label with one in it matches nothing.
  if (label.find('\0') != std::string_view::npos) return false;
  if (literal_) return label == glob_;
  // GLib needs a NUL-terminated string, which a view does not promise, hence the copy.
  return g_pattern_match_simple(glob_.c_str(), std::string(label).c_str());
}

std::string refusal(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

std::expected<AccessControl::Rules, std::string> AccessControl::compile_table(
    const GrantTable& table) {
  Rules rules;
  for (const auto& [command, grants] : table) {
    auto& compiled = rules[command];
    for (const auto& grant : grants) {
      Rule rule;
      if (grant.remote_url) {
        auto pattern = UrlPattern::compile(*grant.remote_url);
        // One bad URL pattern fails the whole table, so a denial is never silently lost.
        if (!pattern) return std::unexpected(pattern.error());
        rule.remote = std::move(*pattern);
      }
      for (const auto& glob : grant.windows) rule.windows.emplace_back(glob);
      for (const auto& glob : grant.webviews) rule.webviews.emplace_back(glob);
      rule.scope = grant.scope;
      compiled.push_back(std::move(rule));
    }
  }
  return rules;
}

std::expected<AccessControl, std::string> AccessControl::compile(
    const ResolvedPermissions& resolved, std::string_view local_origin) {
  AccessControl control;
  control.local_origin_ = url::parse(local_origin);
  if (!control.local_origin_ || !control.local_origin_->has_host()) {
    return std::unexpected("the local origin is not a URL with a host: " +
                           std::string(local_origin));
  }
  auto allowed = compile_table(resolved.allowed);
  if (!allowed) return std::unexpected(allowed.error());
  auto denied = compile_table(resolved.denied);
  if (!denied) return std::unexpected(denied.error());
  control.allowed_ = std::move(*allowed);
  control.denied_ = std::move(*denied);
  return control;
}

std::expected<AccessControl::Matches, std::string> AccessControl::check(
    std::string_view command, const Caller& caller) const {
  // Parses the address on each call; a caller that checks several commands for one page can parse
  // once and use the other overload.
  return check(command, caller, url::parse(caller.url));
}

std::expected<AccessControl::Matches, std::string> AccessControl::check(
    std::string_view command, const Caller& caller, const std::optional<url::Url>& page) const {
  const bool local = is_local(local_origin_, page);

  if (const auto denials = denied_.find(command); denials != denied_.end()) {
    for (const auto& rule : denials->second) {
      // A single matching denial refuses the call, whatever the allow table says.
      if (rule_matches(rule, local, page, caller)) return std::unexpected(refusal(command));
    }
  }
  const auto grants = allowed_.find(command);
  if (grants == allowed_.end()) return std::unexpected(refusal(command));
  Matches matches;
  for (const auto& rule : grants->second) {
    // The pointers lead into `allowed_`, so they are good only while this object lives and its
    // tables stay unchanged.
    if (rule_matches(rule, local, page, caller)) matches.push_back(&rule);
  }
  // A command granted only to other callers gets the same text as one with no grants, so the
  // refusal does not tell a page which it was.
  if (matches.empty()) return std::unexpected(refusal(command));
  return matches;
}

}  // namespace quorvin::shell
