// Behaviour the conformance data does not pin down: the record's null/empty distinctions,
// origin comparison, the strict host mode, bad input and very long input.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/url/form_urlencoded.hpp"
#include "base/url/percent_encode.hpp"
#include "base/url/url.hpp"

namespace quorvin::url {
namespace {

// A failed parse is recorded as a non-fatal failure, and the parse of "invalid:" stands in for the
// result. The calling test therefore goes on with a real Url, and its later checks still run.
Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = parse(input, base);
  if (!url) ADD_FAILURE() << "failed to parse " << input;
  // value_or() evaluates its argument whether or not it is needed, so "invalid:" must itself parse
  // without a base on each call.
  return url.value_or(*parse("invalid:"));
}

// An optional holding "" differs from nullopt: the delimiter was there with nothing after it,
// against no delimiter at all. A port is nullopt both when none was written and when the scheme's
// default was.
struct RecordCase {
  std::string_view input;
  bool has_host;
  HostType host_type;
  std::optional<std::uint16_t> port;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
  bool has_opaque_path;
};

TEST(UrlRecord, NullAndEmptyComponentsStayDistinct) {
  const RecordCase cases[] = {
      {"https://example.com/", true, HostType::Domain, std::nullopt, std::nullopt, std::nullopt,
       false},
      {"https://example.com:443/?#", true, HostType::Domain, std::nullopt, "", "", false},
      {"https://example.com:8443/p?a=1#top", true, HostType::Domain, 8443, "a=1", "top", false},
      {"http://10.0.0.1:80/", true, HostType::IPv4, std::nullopt, std::nullopt, std::nullopt,
       false},
      {"ws://[::1]:81", true, HostType::IPv6, 81, std::nullopt, std::nullopt, false},
      {"file:///etc/hosts", true, HostType::Empty, std::nullopt, std::nullopt, std::nullopt, false},
      {"foo://opaque.Host/x", true, HostType::Opaque, std::nullopt, std::nullopt, std::nullopt,
       false},
      {"foo:/no/host?", false, HostType::Empty, std::nullopt, "", std::nullopt, false},
      {"mailto:a@b.c#", false, HostType::Empty, std::nullopt, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.has_host(), c.has_host);
    EXPECT_EQ(url.host_type(), c.host_type);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.query(), c.query);
    EXPECT_EQ(url.fragment(), c.fragment);
    EXPECT_EQ(url.has_opaque_path(), c.has_opaque_path);
  }
}

// Credentials are kept percent-encoded. An escape already in the input stays as it is, and the
// last "@" before the host ends them, so the password "p@ss" becomes "p%40ss".
TEST(UrlRecord, CredentialsAndPasswordPresence) {
  const Url both = must_parse("https://us%20er:p@ss@example.com/");
  EXPECT_TRUE(both.has_credentials());
  EXPECT_EQ(both.username(), "us%20er");
  EXPECT_EQ(both.password(), "p%40ss");

  // One non-empty part is enough for has_credentials().
  const Url password_only = must_parse("https://:secret@example.com/");
  EXPECT_TRUE(password_only.has_credentials());
  EXPECT_EQ(password_only.username(), "");
  EXPECT_EQ(password_only.password(), "secret");

  // With both parts empty the ":@" counts as no credentials and vanishes from the href.
  const Url empty = must_parse("https://:@example.com/");
  EXPECT_FALSE(empty.has_credentials());
  EXPECT_EQ(empty.href(), "https://example.com/");
}

// "../login" first drops "dashboard", the base's last segment, then ".." removes "app"; the base's
// query and fragment go too. A fragment alone keeps the path and query, and "//other.example"
// keeps nothing but the scheme.
TEST(UrlRecord, ResolvesAgainstBase) {
  const Url base = must_parse("https://example.com/app/dashboard?tab=1#x");
  EXPECT_EQ(must_parse("../login?next=%2F", &base).href(), "https://example.com/login?next=%2F");
  EXPECT_EQ(must_parse("#y", &base).href(), "https://example.com/app/dashboard?tab=1#y");
  EXPECT_EQ(must_parse("//other.example", &base).href(), "https://other.example/");
  // Without a base, input that has no scheme cannot be parsed.
  EXPECT_FALSE(parse("relative/only").has_value());
}

// The URL record drops a default port, but origin() fills it in, so a written and an omitted 443
// compare equal. serialize() leaves it out again and shows only a port such as 8443. Scheme and
// host were already lowercased by the parser.
TEST(UrlOrigin, TupleOriginsCompareWithDefaultPortFilledIn) {
  const Origin implicit = must_parse("https://example.com/a").origin();
  const Origin explicit_port = must_parse("HTTPS://EXAMPLE.com:443/b?c").origin();
  EXPECT_EQ(implicit, explicit_port);
  EXPECT_EQ(implicit.port(), 443);
  EXPECT_EQ(implicit.serialize(), "https://example.com");
  EXPECT_FALSE(implicit == must_parse("https://example.com:8443/").origin());
  EXPECT_FALSE(implicit == must_parse("http://example.com/").origin());
  EXPECT_FALSE(implicit == must_parse("https://sub.example.com/").origin());
  EXPECT_EQ(must_parse("https://example.com:8443/").origin().serialize(),
            "https://example.com:8443");
}

// A blob URL belongs here too when its inner URL is not http or https, or does not parse at all.
TEST(UrlOrigin, OpaqueOriginsEqualNothing) {
  for (std::string_view input : {"file:///tmp/x", "data:text/plain,x", "foo://host/",
                                 "blob:ws://example.com/", "blob:not-a-url"}) {
    SCOPED_TRACE(input);
    const Origin origin = must_parse(input).origin();
    EXPECT_TRUE(origin.is_opaque());
    // Equality is not reflexive for opaque origins: even the same object compares unequal to
    // itself, so a search by == never finds one.
    EXPECT_FALSE(origin == origin);
    EXPECT_EQ(origin.serialize(), "null");
    EXPECT_EQ(origin.port(), std::nullopt);
  }
}

TEST(UrlOrigin, BlobWrapsTheInnerHttpOrigin) {
  const Origin inner = must_parse("https://example.com/").origin();
  EXPECT_EQ(must_parse("blob:https://example.com/uuid").origin(), inner);
}

// \xFF gives one U+FFFD, encoded as %EF%BF%BD. The cut-off sequence \xC3 also gives one and must
// not swallow the "#" after it. The encoded surrogate \xED\xA0\x80 gives three, one for each byte.
TEST(UrlInput, InvalidUtf8CountsAsReplacementCharacter) {
  EXPECT_EQ(must_parse("https://example.com/\xFF?\xC3#\xED\xA0\x80").href(),
            "https://example.com/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse("https://ex\xFF.com/").has_value());  // U+FFFD is no valid host
}

// The first "/.." removes the single long segment and the other 99,999 find nothing left to
// remove, which leaves the root path. Only results are asserted, so a parser that rescans its
// input shows up as a slow test, not a failed one.
TEST(UrlInput, LongInputsParseInOnePass) {
  const std::string dots = "https://h/" + std::string(200000, 'a') + [] {
    std::string up;
    for (int i = 0; i < 100000; ++i) up += "/..";
    return up;
  }();
  EXPECT_EQ(must_parse(dots).href(), "https://h/");

  // Only the last "@" separates the user name from the host, so the other 99,999 belong to the
  // name and are each encoded as %40.
  const std::string ats = "https://" + std::string(100000, '@') + "h/";
  EXPECT_EQ(must_parse(ats).username(), [] {
    std::string encoded;
    for (int i = 0; i < 99999; ++i) encoded += "%40";
    return encoded;
  }());
  // Overlong IPv6 and numeric hosts must end in a plain parse failure, however many pieces or
  // digits they have.
  EXPECT_FALSE(parse("http://[" + std::string(100000, ':') + "]/").has_value());
  EXPECT_FALSE(parse("http://" + std::string(100000, '9') + "/").has_value());
}

// The strict flag only narrows what is accepted. An underscore, a leading hyphen and an empty
// label pass without it and fail with it, while "%" and an empty name fail either way.
TEST(UrlHost, StrictDomainToAsciiAddsStd3HyphenAndLengthRules) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> lenient;
    std::optional<std::string_view> strict;
  };
  // The literal with the two-byte letter is split because a hex escape takes as many hex digits as
  // follow, and the "c" of "cher" is one.
  const Case cases[] = {
      {"Example.COM", "example.com", "example.com"},
      {"B\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"a_b.example", "a_b.example", std::nullopt},
      {"-lead.example", "-lead.example", std::nullopt},
      {"x..y", "x..y", std::nullopt},
      {"exa%mple", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(domain_to_ascii(c.input), c.lenient);
    EXPECT_EQ(domain_to_ascii(c.input, true), c.strict);
  }
}

TEST(UrlHost, ParseHostReportsKindAndSerialisation) {
  // Hex parts are read as numbers and the last part fills the remaining bytes: 0x7F gives 127, and
  // 1 spreads over three bytes as 0.0.1.
  const auto ipv4 = parse_host("0x7F.1", false);
  ASSERT_TRUE(ipv4);
  EXPECT_EQ(ipv4->serialized, "127.0.0.1");
  EXPECT_EQ(ipv4->type, HostType::IPv4);
  // Brackets mean IPv6 even when opaque hosts are asked for. The five leading zero groups collapse
  // to "::", and the mapped address stays in hex instead of turning dotted.
  const auto ipv6 = parse_host("[0:0:0:0:0:ffff:7f00:1]", true);
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->serialized, "[::ffff:7f00:1]");
  // An opaque host is percent-encoded but neither lowercased nor converted to Punycode.
  const auto opaque = parse_host("H\xC3\xA9", true);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->serialized, "H%C3%A9");
  EXPECT_EQ(opaque->type, HostType::Opaque);
  // A host whose last part is a number must be a valid IPv4 address; 256 is out of range, and it
  // does not fall back to a domain.
  EXPECT_FALSE(parse_host("1.2.3.256", false));
  EXPECT_FALSE(parse_host("a b", true));
}

// The empty piece in "&&" gives no pair, repeated names are all kept, and a piece splits at its
// first "=", so "e==" has the value "=". The malformed escape "%zz" stays as written, while %FF
// decodes to an invalid byte and becomes U+FFFD.
TEST(FormUrlencoded, DecodesPairsInOrder) {
  const FormPairs pairs = parse_form_urlencoded("a=1&&b=x+y%20z&a=%zz&c&=v&d=%FF&e==");
  const FormPairs expected = {{"a", "1"}, {"b", "x y z"},        {"a", "%zz"}, {"c", ""},
                              {"", "v"},  {"d", "\xEF\xBF\xBD"}, {"e", "="}};
  EXPECT_EQ(pairs, expected);
}

// The form set differs from the usual URL sets: "~" is escaped and "*" is not.
TEST(FormUrlencoded, SerialisesWhatItParses) {
  const FormPairs pairs = {{"q", "a b&c=d"}, {"\xC3\xA9", "~*'"}};
  const std::string text = serialize_form_urlencoded(pairs);
  EXPECT_EQ(text, "q=a+b%26c%3Dd&%C3%A9=%7E*%27");
  EXPECT_EQ(parse_form_urlencoded(text), pairs);
}

TEST(PercentEncode, ComponentSetEscapesDelimiters) {
  EXPECT_EQ(percent_encode("a b&c=d/e?f#g+h\xC3\xA9", EncodeSet::Component),
            "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%C3%A9");
  // The last argument turns spaces into "+" instead of "%20".
  EXPECT_EQ(percent_encode("a b~", EncodeSet::FormUrlencoded, true), "a+b%7E");
  // The apostrophe is what separates the two query sets here: only the one for special schemes
  // escapes it.
  EXPECT_EQ(percent_encode("'q'", EncodeSet::Query), "'q'");
  EXPECT_EQ(percent_encode("'q'", EncodeSet::SpecialQuery), "%27q%27");
}

}  // namespace
}  // namespace quorvin::url
