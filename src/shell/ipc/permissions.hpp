#pragma once

// Which pages may call which commands. The product declares permissions (named allow and deny
// rules over command names) and capabilities (which bind permissions to windows and pages); they
// resolve to a grant table, which is compiled once into an AccessControl. Every call from a page
// is checked against it before anything of the call but its name is looked at.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url/url.hpp"
#include "shell/ipc/url_pattern.hpp"

namespace quorvin::shell {

// A named rule over command names.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

enum class Platform { Desktop, Mobile };

// Pages the shell serves itself, from its asset origin.
struct LocalPages {
  friend bool operator==(const LocalPages&, const LocalPages&) = default;
};
// Remote pages, as URL pattern texts.
struct RemotePages {
  std::vector<std::string> urls;
  friend bool operator==(const RemotePages&, const RemotePages&) = default;
};

// Binds permissions to windows (label glob patterns), web views (label glob patterns) and pages,
// on some platforms (none listed: every platform).
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::variant<LocalPages, RemotePages> pages;
  std::vector<Platform> platforms;
  std::vector<std::string> permissions;
};

// One entry of the grant table. `remote_url` is a URL pattern text; without one the grant is for
// local pages.
struct Grant {
  std::optional<std::string> remote_url;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<nlohmann::json> scope;
  friend bool operator==(const Grant&, const Grant&) = default;
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct ResolvedPermissions {
  GrantTable allowed;
  GrantTable denied;
};

// Resolves the enabled capabilities that apply to `platform`. A capability or permission that is
// named but not declared is an error.
std::expected<ResolvedPermissions, std::string> resolve_permissions(
    std::span<const Permission> permissions, std::span<const Capability> capabilities,
    std::span<const std::string> enabled, Platform platform);

// A glob pattern over labels, GLib's simple patterns: "*" matches any run of characters, "?" any
// one UTF-8 character, every other character itself. A label with a NUL in it matches nothing.
class LabelPattern {
 public:
  explicit LabelPattern(std::string glob)
      : glob_(std::move(glob)),
        literal_(glob_.find_first_of(std::string_view("*?\0", 3)) == std::string::npos) {}
  bool matches(std::string_view label) const;
  const std::string& glob() const { return glob_; }

 private:
  std::string glob_;
  // Without a wildcard the pattern matches only itself: checked on every call, it is compared
  // without GLib's matcher.
  bool literal_;
};

// Who is calling: the window and web view it comes from and the address its page shows now.
struct Caller {
  std::string_view window;
  std::string_view webview;
  std::string_view url;
};

// The text of a refused call.
std::string refusal(std::string_view command);

// The compiled tables. Default-constructed it grants nothing.
class AccessControl {
 public:
  struct Rule {
    std::optional<UrlPattern> remote;  // nullopt: local pages
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<nlohmann::json> scope;
  };
  using Matches = std::vector<const Rule*>;

  AccessControl() = default;
  // `local_origin` is the asset origin ("scheme://host"), where the shell serves its own pages.
  static std::expected<AccessControl, std::string> compile(const ResolvedPermissions& resolved,
                                                           std::string_view local_origin);

  // The grants that admit `command` from `caller`, or the refusal text.
  std::expected<Matches, std::string> check(std::string_view command, const Caller& caller) const;
  // The same, with the caller's address already parsed into `page`.
  std::expected<Matches, std::string> check(std::string_view command, const Caller& caller,
                                            const std::optional<url::Url>& page) const;

 private:
  using Rules = std::map<std::string, std::vector<Rule>, std::less<>>;
  static std::expected<Rules, std::string> compile_table(const GrantTable& table);

  std::optional<url::Url> local_origin_;
  Rules allowed_;
  Rules denied_;
};

}  // namespace quorvin::shell
