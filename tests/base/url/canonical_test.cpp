// The shortcut for https URLs already in their serialised form: whatever it takes must come out
// exactly as the full parser makes it, and whatever the full parser would change it must leave.

#include "base/url/canonical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvin::url {
namespace {

// Compares the components as well as href, because the two Urls come from separate parsers: equal
// text would not prove that both split it in the same places.
void expect_same(const Url& fast, const Url& full) {
  EXPECT_EQ(fast.href(), full.href());
  EXPECT_EQ(fast.scheme(), full.scheme());
  EXPECT_EQ(fast.username(), full.username());
  EXPECT_EQ(fast.password(), full.password());
  EXPECT_EQ(fast.has_credentials(), full.has_credentials());
  EXPECT_EQ(fast.has_host(), full.has_host());
  EXPECT_EQ(fast.host(), full.host());
  EXPECT_EQ(fast.host_type(), full.host_type());
  EXPECT_EQ(fast.port(), full.port());
  EXPECT_EQ(fast.has_opaque_path(), full.has_opaque_path());
  EXPECT_EQ(fast.pathname(), full.pathname());
  EXPECT_EQ(fast.query(), full.query());
  EXPECT_EQ(fast.fragment(), full.fragment());
  EXPECT_EQ(fast.is_special(), full.is_special());
  EXPECT_EQ(fast.origin(), full.origin());
}

// Checks both directions: the shortcut takes the inputs marked true and returns nothing for the
// others. An empty result means that the full parser has to decide, not that the URL is invalid.
TEST(CanonicalHttps, TakesOnlyWhatTheFullParserKeepsAsItIs) {
  struct Case {
    std::string_view input;
    bool taken;
  };
  // Some refusals are for a changed spelling: 443 is the default port of https and is dropped when
  // serialised, a missing path becomes "/", and "%2e" counts as a dot in a path segment. Others
  // need the host parser, such as numeric last labels, which are read as IPv4 addresses, and
  // "xn--" labels. "/../" inside a query is plain text, so that input is taken.
  const Case cases[] = {
      // Taken: the shapes a dashboard's addresses have.
      {"https://app.quorvin.cz/", true},
      {"https://app.quorvin.cz/dashboard/projects/4821", true},
      {"https://api.quorvin.cz:8443/v1/teams?page=2&sort=name#top", true},
      {"https://a/", true},
      {"https://cdn.quorvin.cz/app.3f9a.js?", true},
      {"https://x.cz/a%20b/caf%C3%A9?q=%7E&x=a%zz#f#g?h", true},
      {"https://x.cz/.a/..b/a./a..?x=..", true},
      {"https://x.cz:1/", true},
      {"https://x.cz:65535/", true},
      {"https://x-.-y.cz/", true},
      {"https://x.cz/?a=b/../c", true},
      // Left to the full parser, which writes them otherwise (or refuses them).
      {"https://app.quorvin.cz", false},
      {"HTTPS://app.quorvin.cz/", false},
      {"https://App.quorvin.cz/", false},
      {"https://app.quorvin.cz:443/", false},
      {"https://app.quorvin.cz:0443/", false},
      {"https://app.quorvin.cz:65536/", false},
      {"https://app.quorvin.cz:123456/", false},
      {"https://app.quorvin.cz:/", false},
      {"https://user@app.quorvin.cz/", false},
      {"https://app.quorvin.cz./", false},
      {"https://app..cz/", false},
      {"https:///", false},
      {"https://10.0.0.1/", false},
      {"https://0x7f.1/", false},
      {"https://x.123/", false},
      {"https://xn--nxasmq6b.cz/", false},
      {"https://a.xn--p1ai/", false},
      {"https://x.cz/a/./b", false},
      {"https://x.cz/a/../b", false},
      {"https://x.cz/a/%2e%2E/b", false},
      {"https://x.cz/a/.%2e", false},
      {"https://x.cz/%2e", false},
      {"https://x.cz/a\\b", false},
      {"https://x.cz/a b", false},
      {"https://x.cz/a{b}", false},
      {"https://x.cz/a^b", false},
      {"https://x.cz/?a'b", false},
      {"https://x.cz/?a\"b", false},
      {"https://x.cz/#a`b", false},
      {"https://x.cz/caf\xC3\xA9", false},
      {"https://x.cz/a\tb", false},
      {" https://x.cz/", false},
      {"https://[::1]/", false},
      {"http://x.cz/", false},
  };
  for (const auto& [input, taken] : cases) {
    SCOPED_TRACE(std::string(input));
    const auto fast = detail::parse_canonical_https(input);
    // An input taken by mistake fails here even when both parsers happen to agree on it.
    EXPECT_EQ(fast.has_value(), taken);
    const auto full = detail::parse_in_full(input, nullptr);
    // With no shortcut result there is nothing to compare, and the full parser may well have
    // refused the input too.
    if (!fast) continue;
    // A failed ASSERT_ leaves the whole test, which keeps the dereference below from touching an
    // empty result.
    ASSERT_TRUE(full.has_value());
    expect_same(*fast, *full);
    // A base makes no difference to an absolute URL, on either way.
    const auto base = detail::parse_in_full("https://base.cz/dir/page?q#f", nullptr);
    // The base has its own host, directory, query and fragment, so anything wrongly inherited from
    // it would show in the comparison.
    ASSERT_TRUE(base.has_value());
    // Goes through the public parse, so this covers the inputs as callers pass them and not just
    // the two detail functions.
    const auto against_base = parse(input, &*base);
    ASSERT_TRUE(against_base.has_value());
    expect_same(*against_base, *full);
  }
}

}  // namespace
}  // namespace quorvin::url
