/*
 * Runs tables of version strings through the parser, the printer and the two comparisons. The
 * accepted strings are split into fields and then printed back, so a parse that loses detail shows
 * up as a changed text. The ordering tests get their values from must_parse, while the rejection
 * test calls parse directly because an empty result is what it wants. precedence treats versions
 * that differ just in build metadata as equal; total_order goes on to compare that metadata and
 * agrees with ==.
 */
#include "base/semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvin::semver {
namespace {

// ADD_FAILURE records the failure without returning, so it can be used in a function that returns
// a value, where the ASSERT_ macros cannot. The caller then goes on with a default Version, and
// the remaining cases still run.
Version must_parse(std::string_view text) {
  auto version = parse(text);
  if (!version) ADD_FAILURE() << "failed to parse " << text;
  return version.value_or(Version{});
}

TEST(Semver, ParsesAndPrintsBack) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value a 64-bit field can hold. "00a" may start
  // with zeros because it is not purely numeric, and "001" may because it is build metadata. In
  // "1.0.0+a-b" the hyphen comes after the plus, so it belongs to the build part and pre stays
  // empty.
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.3.3", 1, 3, 3, {}, {}},
      {"18446744073709551615.0.1", 18446744073709551615u, 0, 1, {}, {}},
      {"1.0.0-rc.1", 1, 0, 0, {"rc", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y--z.-", 1, 0, 0, {"x-y--z", "-"}, {}},
      {"1.0.0-00a", 1, 0, 0, {"00a"}, {}},
      {"1.0.0+001.sha-5114f85", 1, 0, 0, {}, {"001", "sha-5114f85"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0-a+b-c", 1, 0, 0, {"a"}, {"b-c"}},
      {"1.0.0+a-b", 1, 0, 0, {}, {"a-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = must_parse(c.text);
    EXPECT_EQ(version.major, c.major);
    EXPECT_EQ(version.minor, c.minor);
    EXPECT_EQ(version.patch, c.patch);
    EXPECT_EQ(version.pre, c.pre);
    EXPECT_EQ(version.build, c.build);
    // An exact round trip needs the identifiers kept as text: "001" read as a number would print
    // back as "1".
    EXPECT_EQ(to_string(version), c.text);
  }
}

TEST(Semver, RejectsWhatSemver2Forbids) {
  // 18446744073709551616 is 2^64, one more than the largest accepted number, so it must be refused
  // and not wrap to 0. The last entry gives its length, 6, so that the NUL after "1.2.3" is part
  // of the input; built from the bare literal, the view would stop before it.
  const std::string_view cases[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "1..3",
      ".1.2",
      "1.2.",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "-1.2.3",
      "+1.2.3",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-+b",
      "1.2.3-a..b",
      "1.2.3-a.",
      "1.2.3+a..b",
      "1.2.3-01",
      "1.2.3-rc.01",
      "1.2.3-a_b",
      "1.2.3+a+b",
      "1.2.3-é",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3\n",
      "1.2.x",
      "18446744073709551616.0.0",
      "0.0.99999999999999999999",
      std::string_view("1.2.3\0", 6),
  };
  for (const auto text : cases) {
    // PrintToString escapes the newline and the NUL, which would otherwise garble the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(parse(text).has_value());
  }
}

// Each version has lower precedence than the next; the chain is the one SemVer 2.0.0 gives,
// with numeric identifiers beyond 64 bits and versions beyond the first digit added.
TEST(Semver, PrecedenceFollowsSemver2) {
  const std::string_view ascending[] = {
      "0.9.99",      "1.0.0-0",       "1.0.0-1",
      "1.0.0-9",     "1.0.0-10",      "1.0.0-99999999999999999999",
      "1.0.0-A",     "1.0.0-Z",       "1.0.0-a",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",       "1.9.0",         "1.10.0",
      "2.0.0",
  };
  // Compares each version with each, itself included: 22 entries give 484 pairs. This also catches
  // an order that is right between neighbours but not transitive or not symmetric.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t k = 0; k < std::size(ascending); ++k) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + std::string(ascending[k]));
      const auto a = must_parse(ascending[i]);
      const auto b = must_parse(ascending[k]);
      // The list is ascending without repeats, so comparing the positions gives the expected
      // result: "1.0.0-9" at 3 against "1.0.0-10" at 4 is less, where comparing as text would say
      // greater.
      EXPECT_EQ(precedence(a, b), i <=> k);
      // No entry has build metadata, so both orders must agree here.
      EXPECT_EQ(total_order(a, b), i <=> k);
    }
  }
}

TEST(Semver, BuildMetadataOrdersOnlyInTheTotalOrder) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering total;
  };
  const Case cases[] = {
      {"1.3.3", "1.3.3", std::strong_ordering::equal},
      {"1.3.3+b2", "1.3.3+b2", std::strong_ordering::equal},
      {"1.3.3", "1.3.3+b2", std::strong_ordering::less},
      {"1.3.3+b1", "1.3.3+b2", std::strong_ordering::less},
      {"1.3.3+2", "1.3.3+10", std::strong_ordering::less},
      {"1.3.3+9", "1.3.3+a", std::strong_ordering::less},
      {"1.3.3+b", "1.3.3+b.1", std::strong_ordering::less},
      // Numerically equal, different text: still apart, so equal means ==.
      {"1.3.3+1", "1.3.3+01", std::strong_ordering::greater},
      {"1.3.3-rc.1+b", "1.3.3-rc.1", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const auto a = must_parse(c.a);
    const auto b = must_parse(c.b);
    EXPECT_EQ(precedence(a, b), std::strong_ordering::equal);
    EXPECT_EQ(total_order(a, b), c.total);
    // Comparing 0 with an ordering reverses it: less becomes greater, and equal stays equal.
    // Swapping the arguments must do the same.
    EXPECT_EQ(total_order(b, a), 0 <=> c.total);
    EXPECT_EQ(a == b, c.total == 0);
  }
}

// Stripping does not check that a version is left: "vvv" becomes an empty string, which parse
// refuses. An uppercase V and a later "v" are kept.
TEST(Semver, StripsEveryLeadingLowercaseV) {
  EXPECT_EQ(strip_leading_v("v1.3.4"), "1.3.4");
  EXPECT_EQ(strip_leading_v("vvv1.3.4"), "1.3.4");
  EXPECT_EQ(strip_leading_v("1.3.4"), "1.3.4");
  EXPECT_EQ(strip_leading_v("V1.3.4"), "V1.3.4");
  EXPECT_EQ(strip_leading_v("1.3.4-v"), "1.3.4-v");
  EXPECT_EQ(strip_leading_v("vvv"), "");
}

}  // namespace
}  // namespace quorvin::semver
