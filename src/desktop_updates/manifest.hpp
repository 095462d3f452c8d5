#pragma once

// The update manifest the service publishes, and which release it offers to this build.

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver/semver.hpp"

namespace quorvin::desktop_updates {

struct PlatformEntry {
  std::string url;        // absolute URL, as written
  std::string signature;  // Base64 of the Minisign signature file text
};

struct Manifest {
  semver::Version version;
  std::string version_text;  // as written, leading 'v's included
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 date-time, as written
  std::map<std::string, PlatformEntry> platforms;
  std::optional<PlatformEntry> everywhere;  // the top-level entry; only without "platforms"
};

// A manifest object: "version" (or "name" in its place) a semantic version after leading 'v's,
// optional "notes" and "pub_date" (RFC 3339), and either "platforms" (key → {url, signature}) or a
// top-level "url" and "signature". Unknown members are ignored; a member of the wrong type, an
// invalid version, URL or date rejects the whole manifest.
std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& document);

struct Offer {
  std::string version;  // the announced version as written, without leading 'v's
  std::string url;
  std::string signature;
};

// What the manifest offers a build running `running`: a version of higher SemVer precedence
// (build metadata ignored), or with `allow_downgrades` any of different precedence. The entry is
// the first of `platform_keys` that the manifest lists; an offered release without one is an error.
// Nothing offered → nullopt, and then no entry is needed.
std::expected<std::optional<Offer>, std::string> offer(const Manifest& manifest,
                                                       const semver::Version& running,
                                                       bool allow_downgrades,
                                                       std::span<const std::string> platform_keys);

// The keys a Linux build looks up, most specific first: "linux-<processor>-<installer>" when the
// installer kind is known, then "linux-<processor>".
std::vector<std::string> platform_keys(std::string_view processor,
                                       std::optional<std::string_view> installer);

}  // namespace quorvin::desktop_updates
