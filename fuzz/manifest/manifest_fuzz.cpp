// Reads arbitrary bytes as JSON and the JSON as an update manifest. An accepted manifest must
// hold exactly what the document says (its version text, parsed, is its version; its entries'
// URLs parse; a top-level entry only without "platforms"), written back as a document it must
// read the same, and what it offers must follow the order of versions: never the running version
// itself, a later one only when it is later, and always with an entry of the build's platform.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver/semver.hpp"
#include "base/url/url.hpp"
#include "desktop_updates/manifest.hpp"

namespace {

using nlohmann::json;
using quorvin::desktop_updates::Manifest;
using quorvin::desktop_updates::PlatformEntry;

void require(bool condition) {
  if (!condition) std::abort();
}

json entry_json(const PlatformEntry& entry) {
  return json{{"url", entry.url}, {"signature", entry.signature}};
}

json write_back(const Manifest& manifest) {
  json document = json::object();
  document["version"] = manifest.version_text;
  if (manifest.notes) document["notes"] = *manifest.notes;
  if (manifest.pub_date) document["pub_date"] = *manifest.pub_date;
  if (manifest.everywhere) {
    document.update(entry_json(*manifest.everywhere));
  } else {
    json platforms = json::object();
    for (const auto& [key, entry] : manifest.platforms) platforms[key] = entry_json(entry);
    document["platforms"] = platforms;
  }
  return document;
}

bool same_entry(const PlatformEntry& a, const PlatformEntry& b) {
  return a.url == b.url && a.signature == b.signature;
}

bool same(const Manifest& a, const Manifest& b) {
  if (!(a.version == b.version) || a.version_text != b.version_text || a.notes != b.notes ||
      a.pub_date != b.pub_date || a.everywhere.has_value() != b.everywhere.has_value() ||
      a.platforms.size() != b.platforms.size()) {
    return false;
  }
  if (a.everywhere && !same_entry(*a.everywhere, *b.everywhere)) return false;
  for (const auto& [key, entry] : a.platforms) {
    const auto other = b.platforms.find(key);
    if (other == b.platforms.end() || !same_entry(entry, other->second)) return false;
  }
  return true;
}

void check_offers(const Manifest& manifest) {
  const std::vector<std::string> keys =
      quorvin::desktop_updates::platform_keys("x86_64", std::string_view("appimage"));
  require(keys.size() == 2 && keys[0] == "linux-x86_64-appimage" && keys[1] == "linux-x86_64");
  std::vector<quorvin::semver::Version> running = {manifest.version};
  for (const char* text : {"0.0.0", "1.3.3", "1.3.3-rc.1", "1.3.3+build.1", "99999.0.0"}) {
    running.push_back(*quorvin::semver::parse(text));
  }
  const bool has_entry = manifest.everywhere || manifest.platforms.contains(keys[0]) ||
                         manifest.platforms.contains(keys[1]);
  for (const auto& version : running) {
    for (const bool downgrades : {false, true}) {
      const auto offered = quorvin::desktop_updates::offer(manifest, version, downgrades, keys);
      const bool expected = downgrades
                                ? !(manifest.version == version)
                                : quorvin::semver::total_order(manifest.version, version) > 0;
      if (!expected) {
        require(offered && !offered->has_value());
        continue;
      }
      require(offered.has_value() == has_entry);
      if (!offered) continue;
      require(offered->has_value());
      const auto& offer = **offered;
      require(offer.version == quorvin::semver::strip_leading_v(manifest.version_text));
      require(quorvin::url::parse(offer.url).has_value());
    }
  }
}

void check(const json& document, const Manifest& manifest) {
  const json& version_member =
      document.contains("version") ? document["version"] : document["name"];
  require(version_member.is_string() && version_member.get<std::string>() == manifest.version_text);
  const auto version =
      quorvin::semver::parse(quorvin::semver::strip_leading_v(manifest.version_text));
  require(version && *version == manifest.version);
  require(manifest.everywhere.has_value() == !document.contains("platforms"));
  if (manifest.everywhere) require(quorvin::url::parse(manifest.everywhere->url).has_value());
  for (const auto& [key, entry] : manifest.platforms) {
    require(quorvin::url::parse(entry.url).has_value());
  }
  const auto again = quorvin::desktop_updates::parse_manifest(write_back(manifest));
  require(again && same(*again, manifest));
  check_offers(manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const json document = json::parse(input, nullptr, false);
  if (document.is_discarded()) return 0;
  if (const auto manifest = quorvin::desktop_updates::parse_manifest(document)) {
    check(document, *manifest);
  }
  // A manifest inside an array or under another key is no manifest.
  require(!quorvin::desktop_updates::parse_manifest(json::array({document})));
  return 0;
}
