/*
 * Tests the strict checks on two addresses used in signing in. callback_state reads the link that
 * returns to the app's own scheme, and bridge_address_state reads the page address that carries a
 * challenge, a provider and a state. Both give back the state when the whole address has the exact
 * shape, and an empty optional otherwise. is_urlsafe checks a state value by itself. The links are
 * parsed first, so the rules work on what the url parser makes of them.
 */
#include "oauth/links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/url/url.hpp"

namespace quorvin::oauth {
namespace {

constexpr std::string_view kScheme = "cz.quorvin.app";
// Contains both - and _, which the URL-safe alphabet has in place of + and /, so a check that took
// letters and digits alone would fail.
const std::string kState = "State-_0123456789abcde";          // 22
// Exactly the length a code must have; the cases with 42 and 44 cut off or add one character.
const std::string kCode = std::string(40, 'c') + "-_9";       // 43
const std::string kChallenge = std::string(40, 'h') + "_-0";  // 43

// Shared by both tables. An accepted row must give back kState, whatever the order or encoding of
// its parameters.
struct LinkCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Text that does not parse would give nullopt as well, and a row meant to be refused would then
// pass for the wrong reason. The added failure keeps the two apart.
std::optional<std::string> callback_state_of(const std::string& text) {
  const auto link = url::parse(text);
  if (!link) {
    ADD_FAILURE() << "does not parse: " << text;
    return std::nullopt;
  }
  return callback_state(*link, kScheme);
}

// The same guard for bridge addresses, which are checked without a scheme from the caller.
std::optional<std::string> bridge_state_of(const std::string& text) {
  const auto address = url::parse(text);
  if (!address) {
    ADD_FAILURE() << "does not parse: " << text;
    return std::nullopt;
  }
  return bridge_address_state(*address);
}

TEST(SignInState, IsExactly22UrlSafeBytes) {
  struct Case {
    std::string state;
    bool accepted;
  };
  // The rows that end in a foreign sign still have 22 bytes, so the alphabet refuses them and not
  // the length. The last one is 20 letters plus one character of two bytes, again 22 in all.
  const Case cases[] = {
      {kState, true},
      {std::string(22, 'Z'), true},
      {"", false},
      {std::string(21, 'a'), false},
      {std::string(23, 'a'), false},
      {std::string(21, 'a') + ".", false},
      {std::string(21, 'a') + "=", false},  // Base64 padding
      {std::string(21, 'a') + "+", false},  // the standard alphabet, not the URL-safe one
      {std::string(21, 'a') + "/", false},
      {std::string(20, 'a') + "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(is_urlsafe(c.state), c.accepted);
  }
}

// The query must hold exactly a state and one outcome, which is a code of 43 characters or the
// error auth_failed. Their order is free and empty sequences between & signs are skipped, but a
// repeated or extra name refuses the link.
TEST(CallbackLink, AcceptsOnlyTheExactShape) {
  const std::string root = "cz.quorvin.app://auth";
  const std::string s = "state=" + kState;
  const std::string code = "code=" + kCode;
  const std::string error = "error=auth_failed";
  // %53 is S, the first letter of kState, %61 is a and %5F is an underscore, so those rows equal
  // the plain ones once decoded. Decoding can also spoil a value: %3D becomes =, which is outside
  // the alphabet, although the code then has its 43 characters.
  const LinkCase cases[] = {
      {"code", root + "?" + s + "&" + code, true},
      {"error", root + "?" + s + "&" + error, true},
      {"outcome before state", root + "?" + code + "&" + s, true},
      // The URL parser lower-cases schemes, so this is the same link as the first.
      {"upper-case scheme", "CZ.QUORVIN.APP://auth?" + s + "&" + code, true},
      // The rules apply to decoded names and values.
      {"percent-encoded values", root + "?state=%53" + kState.substr(1) + "&error=auth%5Ffailed",
       true},
      {"percent-encoded name", root + "?st%61te=" + kState + "&" + code, true},
      {"empty sequences", root + "?&" + s + "&&" + code + "&", true},

      {"code and error", root + "?" + s + "&" + code + "&" + error, false},
      {"error and code", root + "?" + s + "&" + error + "&" + code, false},
      {"another error", root + "?" + s + "&" + error + "&" + error, false},
      {"another code", root + "?" + s + "&" + code + "&" + code, false},
      {"extra parameter", root + "?" + s + "&" + code + "&lang=en", false},
      {"repeated state", root + "?" + s + "&" + code + "&" + s, false},
      {"missing state", root + "?" + code, false},
      {"missing outcome", root + "?" + s, false},
      {"no query", root, false},
      {"empty query", root + "?", false},
      {"code of 42", root + "?" + s + "&code=" + kCode.substr(1), false},
      {"code of 44", root + "?" + s + "&" + code + "x", false},
      {"code decoding to '='", root + "?" + s + "&code=" + kCode.substr(1) + "%3D", false},
      {"state of 21", root + "?state=" + kState.substr(1) + "&" + code, false},
      {"state of 23", root + "?" + s + "x&" + code, false},
      {"empty state", root + "?state=&" + code, false},
      {"other error", root + "?" + s + "&error=access_denied", false},
      {"error in capitals", root + "?" + s + "&error=AUTH_FAILED", false},
      {"error with '+'", root + "?" + s + "&error=auth+failed", false},  // decodes to a space
      {"path /", root + "/?" + s + "&" + code, false},
      {"path /x", root + "/x?" + s + "&" + code, false},
      {"port", "cz.quorvin.app://auth:443?" + s + "&" + code, false},
      {"empty fragment", root + "?" + s + "&" + code + "#", false},
      {"fragment", root + "?" + s + "&" + code + "#x", false},
      {"another host", "cz.quorvin.app://login?" + s + "&" + code, false},
      // A non-special URL keeps the case of its host.
      {"host in capitals", "cz.quorvin.app://AUTH?" + s + "&" + code, false},
      {"no host", "cz.quorvin.app:auth?" + s + "&" + code, false},
      {"empty host", "cz.quorvin.app:///auth?" + s + "&" + code, false},
      {"another scheme", "cz.quorvin.dev://auth?" + s + "&" + code, false},
      {"https", "https://auth/?" + s + "&" + code, false},
      {"user name", "cz.quorvin.app://u@auth?" + s + "&" + code, false},
      {"password", "cz.quorvin.app://:p@auth?" + s + "&" + code, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = callback_state_of(c.text);
    if (c.accepted) {
      // The returned state is the decoded one, so the row that begins with %53 gives the same text
      // as the others.
      EXPECT_EQ(state, kState);
    } else {
      EXPECT_EQ(state, std::nullopt);
    }
  }
}

TEST(CallbackLink, SchemeIsTheCallers) {
  const std::string query = "://auth?state=" + kState + "&error=auth_failed";
  const auto other = url::parse("other.app" + query);
  ASSERT_TRUE(other);
  EXPECT_EQ(callback_state(*other, "other.app"), kState);
  EXPECT_EQ(callback_state(*other, kScheme), std::nullopt);
}

// The path must be a single language tag followed by /auth/native-bridge. The query must hold
// challenge, provider and state once each, in any order, with google or discord in lower case as
// the provider.
TEST(BridgeAddress, AcceptsOnlyTheExactShape) {
  const std::string origin = "https://localhost:47443";
  const std::string tail = "/auth/native-bridge";
  const std::string ch = "challenge=" + kChallenge;
  const std::string pr = "provider=google";
  const std::string s = "state=" + kState;
  const std::string query = "?" + ch + "&" + pr + "&" + s;
  // at varies the path and keeps a good query, while with keeps the path under /en and varies the
  // query. A refused row thus has its fault on one side.
  const auto at = [&](const std::string& path) { return origin + path + query; };
  const auto with = [&](const std::string& q) { return origin + "/en" + tail + q; };
  // The longest tag allowed: four groups of 8 and three hyphens, 32 + 3 = 35.
  const std::string tag35 = "abcdefgh-abcdefgh-abcdefgh-abcdefgh";
  // One more hyphen makes 36, as 8 + 8 + 8 + 6 + 2 is again 32 and there are four hyphens. No
  // subtag is longer than 8, so the total length is what refuses it.
  const std::string tag36 = "abcdefgh-abcdefgh-abcdefgh-abcdef-ab";
  // Guards the two literals, because a miscounted tag would leave the limit itself untested.
  ASSERT_EQ(tag35.size(), 35u);
  ASSERT_EQ(tag36.size(), 36u);
  // /fr/../en becomes /en in the parser and passes, while /en/fr stays two segments and fails. The
  // empty tag row gives //auth/native-bridge, with nothing between the slashes. Subtags of 2 to 8
  // characters pass, as in pt-BR and abcdefgh; those of 1 and 9 do not. %67 is g, so that provider
  // reads google.
  const LinkCase cases[] = {
      {"en", at("/en" + tail), true},
      {"pt-BR", at("/pt-BR" + tail), true},
      {"zh-Hant-TW", at("/zh-Hant-TW" + tail), true},
      {"subtag of 8", at("/abcdefgh" + tail), true},
      {"digits", at("/es-419" + tail), true},
      {"tag of 35", at("/" + tag35 + tail), true},
      // The rule is on the parsed path, where dot segments are already resolved.
      {"dot segment", at("/fr/../en" + tail), true},
      {"discord", with("?" + ch + "&provider=discord&" + s), true},
      {"any order", with("?" + s + "&" + pr + "&" + ch), true},
      {"percent-encoded value", with("?" + ch + "&provider=%67oogle&" + s), true},

      // The path is the tail alone: nothing before it to take a tag from.
      {"no tag", at(tail), false},
      {"empty tag", at("/" + tail), false},
      {"subtag of 1", at("/e" + tail), false},
      {"subtag of 9", at("/abcdefghi" + tail), false},
      {"underscore", at("/en_US" + tail), false},
      {"trailing empty subtag", at("/en-" + tail), false},
      {"leading empty subtag", at("/-en" + tail), false},
      {"inner empty subtag", at("/en--US" + tail), false},
      {"tag of 36", at("/" + tag36 + tail), false},
      {"two segments", at("/en/fr" + tail), false},
      {"trailing slash", at("/en" + tail + "/"), false},
      {"another page", at("/en/auth/native-bridgex"), false},
      {"page in capitals", at("/en/Auth/native-bridge"), false},
      {"provider in capitals", with("?" + ch + "&provider=Google&" + s), false},
      {"other provider", with("?" + ch + "&provider=github&" + s), false},
      {"state of 21", with("?" + ch + "&" + pr + "&state=" + kState.substr(1)), false},
      {"state of 23", with("?" + ch + "&" + pr + "&" + s + "x"), false},
      {"challenge of 42", with("?challenge=" + kChallenge.substr(1) + "&" + pr + "&" + s), false},
      {"challenge of 44", with("?" + ch + "x&" + pr + "&" + s), false},
      {"fourth parameter", with(query + "&lang=en"), false},
      {"repeated challenge", with(query + "&" + ch), false},
      {"repeated provider", with(query + "&" + pr), false},
      {"repeated state", with(query + "&" + s), false},
      {"missing challenge", with("?" + pr + "&" + s), false},
      {"missing provider", with("?" + ch + "&" + s), false},
      {"missing state", with("?" + ch + "&" + pr), false},
      {"empty fragment", with(query + "#"), false},
      {"fragment", with(query + "#x"), false},
      {"empty query", with("?"), false},
      {"no query", with(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = bridge_state_of(c.text);
    if (c.accepted) {
      EXPECT_EQ(state, kState);
    } else {
      // A refused address gives no state at all, even where its state parameter is good, as in the
      // rows with a wrong provider.
      EXPECT_EQ(state, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace quorvin::oauth
