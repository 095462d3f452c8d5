/*
 * Pins the built-in configuration to exact values: policy texts, the startup page's translations,
 * product identity, plugin sections, the prefetched host and the optional test certificate. The
 * values come from build_context() and from the constants and functions beside it, and are
 * compared with literals or with each other, so a deliberate change to one has to be repeated
 * here. What differs between builds, such as the policy in force or the updater key, arrives
 * through macros.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/policy.hpp"

namespace quorvin::config {
namespace {

using nlohmann::json;

// The origin appears in connect-src only. The development kind adds the loopback hosts there, over
// http and https on any port, and leaves all other directives the same.
TEST(Policies, ExactTextForAnOrigin) {
  EXPECT_EQ(compose_policy("https://app.quorvin.cz", PolicyKind::Production),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src https://app.quorvin.cz; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(compose_policy("https://localhost:47443", PolicyKind::Development),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src https://localhost:47443 http://localhost:* http://127.0.0.1:* "
            "http://[::1]:* https://localhost:* https://127.0.0.1:* https://[::1]:*; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST(Policies, LengthsGrowWithTheOrigin) {
  for (std::string_view origin : {"https://a.b", "https://app.quorvin.cz", "https://x:1"}) {
    SCOPED_TRACE(std::string(origin));
    EXPECT_EQ(compose_policy(origin, PolicyKind::Production).size(), 146 + origin.size());
    EXPECT_EQ(compose_policy(origin, PolicyKind::Development).size(), 255 + origin.size());
  }
}

TEST(Policies, BuiltInOnesNameTheBuiltInOrigin) {
  EXPECT_EQ(production_policy(), compose_policy(kServiceOrigin, PolicyKind::Production));
  EXPECT_EQ(development_policy(), compose_policy(kServiceOrigin, PolicyKind::Development));
  // The dashboard must live on the same origin that the policies let the page connect to.
  EXPECT_EQ(kDashboardUrl, std::string(kServiceOrigin) + "/dashboard");
  const auto in_force = build_context().config.content_security_policy;
  // The context holds one policy only, picked by the kind of build.
  EXPECT_EQ(in_force, EXPECTED_RELEASE_POLICY ? production_policy() : development_policy());
}

TEST(StartupCatalog, ExactTextAndTexts) {
  const std::string text(startup_catalog());
  // ordered_json keeps the keys in the order of the text; plain json would sort them, and the dump
  // below could not match.
  const auto catalog = nlohmann::ordered_json::parse(text);
  // Two spaces a level, keys in table order, a final line feed: what a re-dump gives.
  EXPECT_EQ(catalog.dump(2) + "\n", text);
  // The default locale comes first, ahead of the messages.
  ASSERT_EQ(catalog.begin().key(), "defaultLocale");
  EXPECT_EQ(catalog["defaultLocale"], "cs");

  // Each row is a locale, its "unavailable" text and its "retry" text. The rows follow the order
  // of the catalogue.
  const std::vector<std::vector<std::string>> expected = {
      {"cs", "Quorvin se nepodařilo načíst", "Zkusit znovu"},
      {"en", "Could not load Quorvin", "Try again"},
      {"de", "Quorvin konnte nicht geladen werden", "Erneut versuchen"},
      {"fr", "Impossible de charger Quorvin", "Réessayer"},
      {"es", "No se pudo cargar Quorvin", "Volver a intentar"},
      {"it", "Impossibile caricare Quorvin", "Riprova"},
      {"pt", "Não foi possível carregar o Quorvin", "Tentar novamente"},
      {"pl", "Nie udało się wczytać Quorvin", "Spróbuj ponownie"},
      {"hu", "Nem sikerült betölteni a Quorvint", "Próbáld újra"},
      {"zh", "无法加载 Quorvin", "重试"},
      {"ja", "Quorvin を読み込めませんでした", "再試行"},
      {"ko", "Quorvin을 불러올 수 없습니다", "다시 시도"},
      {"sk", "Quorvin sa nepodarilo načítať", "Skúsiť znova"},
      {"tr", "Quorvin yüklenemedi", "Tekrar dene"},
      {"id", "Quorvin tidak dapat dimuat", "Coba lagi"},
      {"nl", "Quorvin kon niet worden geladen", "Opnieuw proberen"},
  };
  nlohmann::ordered_json messages = nlohmann::ordered_json::object();
  for (const auto& row : expected) {
    // A list of pairs that each start with a string becomes a JSON object, so this gives every
    // locale its two named texts.
    messages[row[0]] = {{"unavailable", row[1]}, {"retry", row[2]}};
  }
  EXPECT_EQ(catalog["messages"], messages);
  // No top-level key is allowed besides defaultLocale and messages.
  EXPECT_EQ(catalog.size(), 2u);
}

TEST(Configuration, IdentityCapabilitiesAndPackage) {
  const auto context = build_context();
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "Quorvin");
  EXPECT_EQ(config.version, QUORVIN_VERSION);
  EXPECT_EQ(config.identifier, "cz.quorvin.app");
  // The application identifier doubles as the deep link scheme, so changing one without the other
  // fails here and in the plugin section below.
  EXPECT_EQ(kDeepLinkScheme, config.identifier);
  EXPECT_EQ(config.capabilities, (std::vector<std::string>{"desktop-oauth", "desktop-notifications",
                                                           "mobile-notifications"}));
  EXPECT_EQ(context.package.name, "Quorvin");
  EXPECT_EQ(context.package.version, QUORVIN_VERSION);
  // Authors and description are expected to be present but empty.
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "");
  EXPECT_EQ(context.package.package_name, "quorvin-shell");
  // The start page address is built up from the asset scheme, so these two checks tie the three
  // constants together.
  EXPECT_EQ(kStartupPageUrl, std::string(kAssetOrigin) + "/index.html");
  EXPECT_EQ(kAssetOrigin, std::string(kAssetScheme) + "://localhost");
}

TEST(Configuration, PluginSectionsByName) {
  const auto config = build_context().config;
  // The count catches a section added without an expectation here.
  EXPECT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugin("deep-link"), json::parse(R"({
    "desktop": {"schemes": ["cz.quorvin.app"]},
    "mobile": [{"host": "auth", "scheme": ["cz.quorvin.app"]}]
  })"));

  // The public key is an optional part of the section: when the build has none, the "pubkey" entry
  // is missing altogether instead of being empty.
  json updater = {{"requireSignedVersion", true}};
  if (std::string_view key = EXPECTED_UPDATER_PUBKEY; !key.empty()) updater["pubkey"] = key;
  EXPECT_EQ(config.plugin("updater"), updater);
  // An unknown section gives nullopt, not an empty object.
  EXPECT_EQ(config.plugin("opener"), std::nullopt);
}

// A host with its port or scheme would be looked up in vain, without a word.
TEST(Configuration, PrefetchesTheServiceHostName) {
  const auto context = build_context();
  ASSERT_EQ(context.prefetch_hosts.size(), 1u);
  const std::string& host = context.prefetch_hosts.front();
  EXPECT_TRUE(kServiceOrigin == "https://" + host ||
              kServiceOrigin.starts_with("https://" + host + ":"))
      << host;
}

// The certificate is there exactly when the build names a file for it, so a build without one must
// not carry an empty entry.
TEST(Configuration, TestCertificateOnlyWhenConfigured) {
  const auto context = build_context();
  const std::string_view cert_file = EXPECTED_TEST_CERT_FILE;
  ASSERT_EQ(context.test_certificate.has_value(), !cert_file.empty());
  if (context.test_certificate) {
    EXPECT_EQ(context.test_certificate->pem_file, cert_file);
    // The host of the service origin, without scheme and port.
    const std::string origin = "https://" + context.test_certificate->host;
    EXPECT_TRUE(kServiceOrigin == origin || kServiceOrigin.starts_with(origin + ":"))
        << context.test_certificate->host;
  }
}

}  // namespace
}  // namespace quorvin::config
