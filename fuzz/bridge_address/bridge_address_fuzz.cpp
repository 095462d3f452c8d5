// Reads arbitrary bytes as a sign-in bridge address, the way open_native_oauth does (no longer
// than kMaxBridgeAddressBytes, parsed, on the dashboard's origin, then the bridge test), and
// checks an accepted address against its parts: the path is "/<language tag>/auth/native-bridge",
// there is no fragment, and the query holds exactly one each of "challenge", "provider" and
// "state". Writing the address out and reading it again, or building it anew from those parts on
// the dashboard's origin, must give the same state; moving it to another origin is the caller's
// concern and is refused there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/form_urlencoded.hpp"
#include "base/url/url.hpp"
#include "oauth/links.hpp"

namespace {

namespace url = quorvin::url;
constexpr std::size_t kMaxBridgeAddressBytes = 512;  // as in oauth/commands.hpp

void require(bool condition) {
  if (!condition) std::abort();
}

const url::Url& dashboard() {
  static const url::Url parsed = *url::parse("https://app.quorvin.cz/dashboard");
  return parsed;
}

// The gate before the bridge test: the dashboard's scheme and origin, no credentials.
bool on_dashboard_origin(const url::Url& address) {
  return address.scheme() == dashboard().scheme() && !address.has_credentials() &&
         address.origin() == dashboard().origin();
}

std::optional<std::string> bridge_state(std::string_view text) {
  if (text.size() > kMaxBridgeAddressBytes) return std::nullopt;
  const auto address = url::parse(text);
  if (!address || !on_dashboard_origin(*address)) return std::nullopt;
  return quorvin::oauth::bridge_address_state(*address);
}

std::string value_of(const url::FormPairs& pairs, std::string_view name) {
  const auto it = std::ranges::find_if(pairs, [&](const auto& pair) { return pair.first == name; });
  require(it != pairs.end());
  return it->second;
}

void check(const url::Url& address, const std::string& state) {
  require(quorvin::oauth::is_urlsafe(state));
  require(!address.fragment() && address.query());
  const std::string_view path = address.pathname();
  require(path.starts_with('/') && path.ends_with("/auth/native-bridge"));
  const std::string_view tag =
      path.substr(1, path.size() - 1 - std::string_view("/auth/native-bridge").size());
  require(!tag.empty() && tag.find('/') == std::string_view::npos);

  const auto pairs = url::parse_form_urlencoded(*address.query());
  require(pairs.size() == 3);
  const std::string challenge = value_of(pairs, "challenge");
  const std::string provider = value_of(pairs, "provider");
  require(value_of(pairs, "state") == state);
  require(challenge.size() == 43 && (provider == "discord" || provider == "google"));

  require(bridge_state(address.href()) == state);
  const std::string rebuilt = "https://app.quorvin.cz/" + std::string(tag) +
                              "/auth/native-bridge?state=" + state + "&provider=" + provider +
                              "&challenge=" + challenge;
  require(bridge_state(rebuilt) == state);
  require(!bridge_state("https://evil.example/" + std::string(tag) + "/auth/native-bridge?" +
                        std::string(*address.query())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto state = bridge_state(input)) check(*url::parse(input), *state);
  // The bridge test alone, on any origin, must agree with itself after a round trip.
  if (const auto address = url::parse(input)) {
    if (const auto state = quorvin::oauth::bridge_address_state(*address)) {
      const auto again = url::parse(address->href());
      require(again && quorvin::oauth::bridge_address_state(*again) == state);
    }
  }
  return 0;
}
