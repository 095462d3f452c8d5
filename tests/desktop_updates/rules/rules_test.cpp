/*
 * Pins down two independent gates of the updater. allows_artifact takes a download address as text
 * and accepts it when it has the configured service origin and a plain path below the artifact
 * prefix. check_updater_config takes a pointer to a settings section and answers Off, Unsafe or
 * Enabled. The accepted addresses are built from the configured origin, so they follow a change of
 * that setting.
 */
#include "desktop_updates/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace quorvin::desktop_updates {
namespace {

using json = nlohmann::json;

TEST(ArtifactRule, OnlyPlainFilesUnderTheDownloadPathOfTheServiceOrigin) {
  const std::string origin(config::kServiceOrigin);
  // The bare prefix is refused: something has to follow it, though a single letter is enough.
  const std::string base = origin + std::string(kArtifactPathPrefix);
  // The same host on another port, derived from the configured one.
  const auto host_end = origin.find(':', 8);
  const std::string host = origin.substr(0, host_end);
  const std::string other_port = host + ":1";
  struct Case {
    std::string url;
    bool allowed;
  };
  // Dropping 5 characters removes "https" and leaves the rest for a plain http address; dropping 8
  // leaves the host, so that a user name can go in front. An empty query or fragment is refused
  // like a filled one.
  const Case cases[] = {
      {base + "release.AppImage", true},
      {base + "1.3.4/x86_64/quorvin.AppImage", true},
      {base + "a", true},
      {base + "x/", true},
      {base, false},
      {origin + "/downloads/native-updates", false},
      {origin + "/downloads/release.AppImage", false},
      {origin + "/Downloads/native-updates/release.AppImage", false},
      {origin + "/x/downloads/native-updates/release.AppImage", false},
      {base + "release.AppImage?", false},
      {base + "release.AppImage?v=2", false},
      {base + "release.AppImage#", false},
      {base + "release.AppImage#top", false},
      {base + "a%2Fb.AppImage", false},
      {base + "%2e%2e/x", false},
      {base + "release 2.AppImage", false},
      {base + "r\xC3\xA9lease.AppImage", false},
      // The parser resolves dot segments before the path is checked.
      {base + "../secret", false},
      {base + "x/../release.AppImage", true},
      {other_port + std::string(kArtifactPathPrefix) + "release.AppImage", false},
      {"http" + origin.substr(5) + std::string(kArtifactPathPrefix) + "release.AppImage", false},
      {"https://user@" + origin.substr(8) + std::string(kArtifactPathPrefix) + "r.AppImage", false},
      {"https://user:pw@" + origin.substr(8) + std::string(kArtifactPathPrefix) + "r.AppImage",
       false},
      {"https://updates.example" + std::string(kArtifactPathPrefix) + "release.AppImage", false},
      {std::string(kArtifactPathPrefix) + "release.AppImage", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allows_artifact(c.url), c.allowed);
  }
}

// The key is judged first: without a usable one the section is Off whatever else it holds. Only
// with a key can the switches make it Unsafe.
TEST(UpdaterConfigCheck, KeyFirstThenEverySafetySwitch) {
  const json safe = {{"pubkey", "cHVia2V5"}, {"requireSignedVersion", true}};
  // Changes a copy of the good section, so the rows do not affect each other.
  const auto with = [&safe](const json& members) {
    json section = safe;
    section.update(members);
    return section;
  };
  struct Case {
    std::string_view name;
    json section;
    UpdaterConfig expected;
  };
  // The switches are read in opposite ways. requireSignedVersion must be the boolean true, so an
  // absent value, "true" and 1 are Unsafe. A dangerous switch counts only when it is exactly true,
  // so "true", 1 and null leave the section Enabled. A key of blanks counts as none, including
  // blanks beyond ASCII.
  const Case cases[] = {
      {"complete", safe, UpdaterConfig::Enabled},
      {"as built: no key", {{"requireSignedVersion", true}}, UpdaterConfig::Off},
      {"empty object", json::object(), UpdaterConfig::Off},
      {"not an object", json::array(), UpdaterConfig::Off},
      {"empty key", with({{"pubkey", ""}}), UpdaterConfig::Off},
      {"key of spaces", with({{"pubkey", "   "}}), UpdaterConfig::Off},
      {"key of white space", with({{"pubkey", "\t\r\n \xC2\xA0\xE3\x80\x80"}}), UpdaterConfig::Off},
      {"key not a string", with({{"pubkey", 42}}), UpdaterConfig::Off},
      {"key is checked before safety",
       {{"pubkey", " "}, {"dangerousAcceptInvalidCerts", true}},
       UpdaterConfig::Off},
      {"key with surrounding space", with({{"pubkey", " cHVia2V5 "}}), UpdaterConfig::Enabled},
      {"requireSignedVersion absent", {{"pubkey", "k"}}, UpdaterConfig::Unsafe},
      {"requireSignedVersion false", with({{"requireSignedVersion", false}}),
       UpdaterConfig::Unsafe},
      {"requireSignedVersion string", with({{"requireSignedVersion", "true"}}),
       UpdaterConfig::Unsafe},
      {"requireSignedVersion 1", with({{"requireSignedVersion", 1}}), UpdaterConfig::Unsafe},
      {"insecure transport", with({{"dangerousInsecureTransportProtocol", true}}),
       UpdaterConfig::Unsafe},
      {"invalid certs", with({{"dangerousAcceptInvalidCerts", true}}), UpdaterConfig::Unsafe},
      {"invalid hostnames", with({{"dangerousAcceptInvalidHostnames", true}}),
       UpdaterConfig::Unsafe},
      {"invalid certs false", with({{"dangerousAcceptInvalidCerts", false}}),
       UpdaterConfig::Enabled},
      {"switches not exactly true",
       with({{"dangerousInsecureTransportProtocol", "true"},
             {"dangerousAcceptInvalidCerts", 1},
             {"dangerousAcceptInvalidHostnames", nullptr}}),
       UpdaterConfig::Enabled},
      {"allowDowngrades is not a safety switch", with({{"allowDowngrades", true}}),
       UpdaterConfig::Enabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_updater_config(&c.section), c.expected);
  }
  // A null pointer means there is no section, which is Off like an empty object.
  EXPECT_EQ(check_updater_config(nullptr), UpdaterConfig::Off);
}

}  // namespace
}  // namespace quorvin::desktop_updates
