#pragma once

// What the product hands to the window shell when it builds the application: its configuration,
// the embedded assets, the window icon, the package information and the permission tables. Built
// once, never changed.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets/asset_table.hpp"
#include "shell/ipc/permissions.hpp"
#include "shell/layout/private_dir.hpp"

namespace quorvin::shell {

// Raw RGBA pixels, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

struct PackageInfo {
  std::string name;
  std::string version;  // semantic version text
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;  // the policy in force for embedded HTML pages
  std::vector<std::string> capabilities;
  nlohmann::json plugins = nlohmann::json::object();  // section name -> settings

  std::optional<nlohmann::json> plugin(std::string_view name) const {
    auto it = plugins.find(name);
    if (it == plugins.end()) return std::nullopt;
    return *it;
  }
};

// A self-signed certificate that the web view accepts for one host, in addition to the system's
// roots. Only builds made for tests and the demo carry one.
struct TrustedTestCertificate {
  std::string pem_file;
  std::string host;
};

// Checked in the web process before a top-level frame's request is sent, for every window: an
// http or https request goes out only to these origins ("https://host:port", without
// credentials), any other is stopped there. The windows' navigation handlers still decide what
// is shown; this keeps an address they refuse from being requested at all.
struct TopLevelRequestGuard {
  std::vector<std::string> origins;
  // The shell's private folder, which holds the web process extension that does the check.
  std::filesystem::path private_dir = private_library_dir();
};

// What pages and the desktop see of the shell's own machinery; the product names it.
struct ShellNames {
  std::string page_interface;  // the window global through which the page calls commands
  std::string script_world;    // the prefix of the command bridge's message handler name
  std::string asset_scheme;    // the scheme under which the embedded assets are served
};

struct Context {
  Config config;
  ShellNames names;
  AssetTable assets;
  // The window's icons, smallest first, each no larger than 256 pixels: GTK hands them to X11 in
  // one property, which holds no more, as they are (nothing is scaled at start).
  std::span<const Icon> window_icons;
  PackageInfo package;
  std::optional<TrustedTestCertificate> test_certificate;
  // WebKit's inspector on F12 and Ctrl+Shift+I, for developers of the pages: builds for a local
  // service only, never a release.
  bool developer_tools = false;
  // Which pages may call which commands; by default none may call any.
  AccessControl permissions = {};
  // Unset: nothing is checked before the windows' handlers, which can tell a top-level frame's
  // refused address apart only once its response has arrived.
  std::optional<TopLevelRequestGuard> top_level_requests;
  // Host names (without port) that the first page reaches at once: their addresses are looked
  // up, and the network process started, while the first web process is still starting, so that
  // the page's first request does not wait for the name service.
  std::vector<std::string> prefetch_hosts;
};

}  // namespace quorvin::shell
