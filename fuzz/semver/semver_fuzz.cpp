// Parses arbitrary bytes as a semantic version, whole and split at NUL bytes into up to three
// versions, and checks what every version must satisfy: its text is canonical (writing it out
// gives the bytes that were parsed), the orders are total and agree with equality, and build
// metadata plays no part in precedence.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver/semver.hpp"

namespace {

using quorvin::semver::Version;

void require(bool condition) {
  if (!condition) std::abort();
}

std::strong_ordering flip(std::strong_ordering order) {
  return 0 <=> order;
}

void check_one(std::string_view text, const Version& version) {
  require(quorvin::semver::to_string(version) == text);
  const auto again = quorvin::semver::parse(quorvin::semver::to_string(version));
  require(again.has_value() && *again == version);
  require(quorvin::semver::total_order(version, version) == 0);
  require(quorvin::semver::precedence(version, version) == 0);
  Version released = version;
  released.build.clear();
  require(quorvin::semver::precedence(version, released) == 0);
  if (!version.pre.empty()) {
    Version release = released;
    release.pre.clear();
    require(quorvin::semver::precedence(released, release) < 0);
  }
  // A version starts with a digit, so every leading 'v' goes and nothing else.
  const std::string with_v = "vv" + std::string(text);
  require(quorvin::semver::strip_leading_v(with_v) == text);
}

void check_pair(const Version& a, const Version& b) {
  const auto total = quorvin::semver::total_order(a, b);
  require(total == flip(quorvin::semver::total_order(b, a)));
  require((total == 0) == (a == b));
  const auto precedence = quorvin::semver::precedence(a, b);
  require(precedence == flip(quorvin::semver::precedence(b, a)));
  // The total order refines precedence.
  if (precedence != 0) require(total == precedence);
}

void check_triple(const Version& a, const Version& b, const Version& c) {
  using quorvin::semver::precedence;
  using quorvin::semver::total_order;
  if (total_order(a, b) <= 0 && total_order(b, c) <= 0) require(total_order(a, c) <= 0);
  if (precedence(a, b) <= 0 && precedence(b, c) <= 0) require(precedence(a, c) <= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Version> versions;
  std::string_view rest = input;
  while (versions.size() < 3) {
    const auto nul = rest.find('\0');
    const auto part = rest.substr(0, nul);
    if (auto version = quorvin::semver::parse(part)) {
      check_one(part, *version);
      versions.push_back(std::move(*version));
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  for (const auto& a : versions) {
    for (const auto& b : versions) check_pair(a, b);
  }
  if (versions.size() == 3) {
    for (int i = 0; i < 3; ++i) {
      check_triple(versions[i], versions[(i + 1) % 3], versions[(i + 2) % 3]);
      check_triple(versions[i], versions[(i + 2) % 3], versions[(i + 1) % 3]);
    }
  }
  return 0;
}
