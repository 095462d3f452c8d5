/*
 * Decides two separate things without keeping state: whether an artefact URL may be fetched, and
 * whether the updater's configuration section lets it run. Both refuse by default, returning early
 * at the first condition that does not hold.
 */
#include "desktop_updates/rules.hpp"

#include "base/text/utf8.hpp"
#include "base/url/url.hpp"
#include "navigation/navigation_policy.hpp"

namespace quorvin::desktop_updates {
namespace {

using json = nlohmann::json;

// Unicode White_Space; bytes that are not valid UTF-8 count as text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool has_visible_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // The call moves `pos` forward itself, which is why the loop header has no step.
    const auto c = base::next_code_point(text, pos);
    if (!c || !is_white_space(*c)) return true;
  }
  return false;
}

const json* member(const json& section, const char* name) {
  const auto it = section.find(name);
  return it == section.end() ? nullptr : &*it;
}

bool is_true(const json* value) {
  // The type is tested before get<bool>(), which throws on other types; the string "true" and the
  // number 1 do not count as true.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

bool allows_artifact(std::string_view text) {
  const auto url = url::parse(text);
  if (!url || !allows_navigation(configured_dashboard(), *url)) return false;
  const auto path = url->pathname();
  if (!path.starts_with(kArtifactPathPrefix) || path.size() == kArtifactPathPrefix.size()) {
    return false;
  }
  // Only the part after the prefix is searched: "a%2Fb" is refused there, "a/b" is not.
  if (path.substr(kArtifactPathPrefix.size()).find('%') != std::string_view::npos) return false;
  return !url->query() && !url->fragment();
}

UpdaterConfig check_updater_config(const json* section) {
  if (section == nullptr || !section->is_object()) return UpdaterConfig::Off;
  const json* pubkey = member(*section, "pubkey");
  if (pubkey == nullptr || !pubkey->is_string() ||
      !has_visible_char(pubkey->get_ref<const std::string&>())) {
    return UpdaterConfig::Off;
  }
  // A missing member counts as not true, so leaving this one out gives Unsafe, whereas leaving out
  // the switches below is fine.
  if (!is_true(member(*section, "requireSignedVersion"))) return UpdaterConfig::Unsafe;
  for (const char* name : {"dangerousInsecureTransportProtocol", "dangerousAcceptInvalidCerts",
                           "dangerousAcceptInvalidHostnames"}) {
    if (is_true(member(*section, name))) return UpdaterConfig::Unsafe;
  }
  return UpdaterConfig::Enabled;
}

}  // namespace quorvin::desktop_updates
