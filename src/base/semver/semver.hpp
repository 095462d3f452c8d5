#pragma once

// Semantic versions (SemVer 2.0.0): the application's own version and the versions that update
// manifests announce and signatures carry.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, as written
  std::vector<std::string> build;  // build-metadata identifiers, as written
};

// Strict SemVer 2.0.0: "MAJOR.MINOR.PATCH[-pre][+build]", identifiers non-empty and made of
// [0-9A-Za-z-], no leading zeros in the numbers or in numeric pre-release identifiers, and the
// three numbers within 64 bits. Nothing else around it, not even white space or a leading "v".
std::optional<Version> parse(std::string_view text);

std::string to_string(const Version& version);

// SemVer precedence; build metadata plays no part.
std::strong_ordering precedence(const Version& a, const Version& b);

// Precedence, then build metadata: none before any, then the identifier lists compared like
// pre-release identifiers (a numeric tie such as "01" against "1" broken by the text). Equal
// exactly when the versions are ==, so two builds of one release still have an order.
std::strong_ordering total_order(const Version& a, const Version& b);

// Every part, build metadata included.
bool operator==(const Version& a, const Version& b);

// `text` without its leading 'v' characters, however many ("vv1.0.0" → "1.0.0").
std::string_view strip_leading_v(std::string_view text);

}  // namespace quorvin::semver
