#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/url/url.hpp"
#include "config/embedded.hpp"
#include "config/permissions.hpp"
#include "config/policy.hpp"

#ifndef QUORVIN_RELEASE_POLICY
#error "the build passes QUORVIN_RELEASE_POLICY: 1 for release builds, else 0"
#endif
#ifndef QUORVIN_UPDATER_PUBKEY
#define QUORVIN_UPDATER_PUBKEY ""
#endif
#ifndef QUORVIN_TEST_CERT_FILE
#define QUORVIN_TEST_CERT_FILE ""
#endif

namespace quorvin::config {
namespace {

// The policy for the built-in origin as a fixed array, composed while compiling.
template <PolicyKind Kind>
constexpr auto frozen_policy() {
  constexpr std::size_t kSize = compose_policy(kServiceOrigin, Kind).size();
  std::array<char, kSize> chars{};
  const std::string text = compose_policy(kServiceOrigin, Kind);
  std::copy(text.begin(), text.end(), chars.begin());
  return chars;
}

constexpr auto kProductionPolicy = frozen_policy<PolicyKind::Production>();
constexpr auto kDevelopmentPolicy = frozen_policy<PolicyKind::Development>();

// The origin is "https://host" or "https://host:port" (checked by the build).
constexpr std::string_view host_of(std::string_view origin) {
  origin.remove_prefix(origin.find("://") + 3);
  return origin.substr(0, origin.find(':'));
}
static_assert(host_of("https://localhost:47443") == "localhost");
static_assert(host_of("https://app.quorvin.cz") == "app.quorvin.cz");

nlohmann::json plugin_sections() {
  auto plugins = nlohmann::json::parse(R"json({
    "deep-link": {
      "desktop": { "schemes": ["cz.quorvin.app"] },
      "mobile": [{ "host": "auth", "scheme": ["cz.quorvin.app"] }]
    },
    "updater": { "requireSignedVersion": true }
  })json");
  constexpr std::string_view kPubkey = QUORVIN_UPDATER_PUBKEY;
  if (!kPubkey.empty()) plugins["updater"]["pubkey"] = kPubkey;
  return plugins;
}

shell::Config configuration() {
  return shell::Config{
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = std::string(kIdentifier),
      .content_security_policy =
          std::string(QUORVIN_RELEASE_POLICY ? production_policy() : development_policy()),
      .capabilities = {enabled_capabilities().begin(), enabled_capabilities().end()},
      .plugins = plugin_sections(),
  };
}

shell::AssetTable asset_table() {
  shell::AssetTable table{.entries = embedded::asset_entries(),
                          .script_hashes = {std::string(embedded::script_hash())},
                          .inline_hashes = {}};
  // The startup page has no inline script or style.
  table.inline_hashes.emplace("/index.html", shell::AssetTable::InlineHashes{});
  return table;
}

std::optional<shell::TrustedTestCertificate> test_certificate() {
  constexpr std::string_view kPemFile = QUORVIN_TEST_CERT_FILE;
  if (kPemFile.empty()) return std::nullopt;
  return shell::TrustedTestCertificate{std::string(kPemFile), std::string(host_of(kServiceOrigin))};
}

}  // namespace

std::string_view production_policy() {
  return {kProductionPolicy.data(), kProductionPolicy.size()};
}

std::string_view development_policy() {
  return {kDevelopmentPolicy.data(), kDevelopmentPolicy.size()};
}

namespace {

// The top-level frame may request pages of the dashboard's origin only (the startup page is no
// request to a server); the navigation policy derives from the same address.
shell::TopLevelRequestGuard top_level_requests() {
  shell::TopLevelRequestGuard guard;
  if (auto dashboard = url::parse(kDashboardUrl)) {
    guard.origins.push_back(dashboard->origin().serialize());
  }
  return guard;
}

}  // namespace

shell::Context build_context() {
  return shell::Context{
      .config = configuration(),
      .names = {.page_interface = std::string(kPageInterface),
                .script_world = std::string(kBridgeWorld),
                .asset_scheme = std::string(kAssetScheme)},
      .assets = asset_table(),
      .window_icons = embedded::window_icons(),
      .package = {.name = std::string(kProductName),
                  .version = std::string(kVersion),
                  .authors = "",
                  .description = "",
                  .package_name = std::string(kPackageName)},
      .test_certificate = test_certificate(),
      // Builds for a local service are the ones that carry its certificate.
      .developer_tools = test_certificate().has_value(),
      .permissions = access_control(),
      .top_level_requests = top_level_requests(),
      // The startup page's readiness probe goes there first.
      .prefetch_hosts = {std::string(host_of(kServiceOrigin))},
  };
}

}  // namespace quorvin::config
