// Deep links from the command line at start and from later processes. Arguments come from
// anyone who can start the program; only a well-formed link of our schemes counts.

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop/deep_link.hpp"

namespace quorvin::shell {
namespace {

using Args = std::vector<std::string>;
using Links = std::vector<url::Url>;
const std::vector<std::string> kSchemes = {"cz.quorvin.app"};
// Already in the form the parser writes, so tests can compare it with href() unchanged.
const std::string kLink = "cz.quorvin.app://auth?state=abc&code=def";

// Links as the URL parser writes them out, for comparing.
std::optional<std::string> href(const std::optional<url::Url>& link) {
  // A refused link stays empty, so it compares equal to an expected std::nullopt.
  if (!link) return std::nullopt;
  return std::string(link->href());
}
Args hrefs(const Links& links) {
  Args texts;
  for (const auto& link : links) texts.emplace_back(link.href());
  return texts;
}
// Passes an error on unchanged, so a test can tell an unreadable command line from one without
// links.
std::expected<Args, std::string> current(const DeepLinks& links) {
  auto current = links.current_links();
  if (!current) return std::unexpected(current.error());
  return hrefs(*current);
}
Links parsed(const Args& texts) {
  Links links;
  // Dereferenced unchecked: each text given here must parse.
  for (const auto& text : texts) links.push_back(*url::parse(text));
  return links;
}

TEST(DeepLinkFromSecondInstance, TakesOnlyASingleLinkOfOurSchemes) {
  struct Case {
    const char* what;
    Args argv;
    std::optional<std::string> link;
  };
  // 28 characters of link and 1 << 20 = 1,048,576 more: length alone must not refuse a link.
  const std::string long_link = "cz.quorvin.app://auth?state=" + std::string(1 << 20, 'a');
  // A link counts only when argv is exactly the program name and one argument. The scheme is
  // compared whole, so neither a longer nor a shorter one matches. Comparison follows parsing:
  // CZ.Quorvin.APP becomes lower case, outer spaces go and the inner space becomes %20, which is
  // why two rows expect another text than they pass.
  const Case cases[] = {
      {"the link alone", {"quorvin", kLink}, kLink},
      {"nothing at all", {}, std::nullopt},
      {"only the program name", {"quorvin"}, std::nullopt},
      {"the program name is never the link", {kLink}, std::nullopt},
      {"the link and another argument", {"quorvin", kLink, "--verbose"}, std::nullopt},
      {"another argument and the link", {"quorvin", "--verbose", kLink}, std::nullopt},
      {"the link twice", {"quorvin", kLink, kLink}, std::nullopt},
      {"another scheme", {"quorvin", "https://example.com/auth"}, std::nullopt},
      {"a longer scheme", {"quorvin", "cz.quorvin.application://auth"}, std::nullopt},
      {"a shorter scheme", {"quorvin", "cz.quorvin://auth"}, std::nullopt},
      {"the scheme in other case",
       {"quorvin", "CZ.Quorvin.APP://auth?x=1"},
       "cz.quorvin.app://auth?x=1"},
      {"written out by the parser",
       {"quorvin", " cz.quorvin.app://auth/a b "},
       "cz.quorvin.app://auth/a%20b"},
      {"the scheme without a colon", {"quorvin", "cz.quorvin.app"}, std::nullopt},
      {"a relative reference", {"quorvin", "auth?state=abc"}, std::nullopt},
      {"text", {"quorvin", "hello world"}, std::nullopt},
      {"an empty argument", {"quorvin", ""}, std::nullopt},
      {"invalid UTF-8", {"quorvin", "cz.quorvin.app://auth?state=\xff\xfe"}, std::nullopt},
      {"an unparsable host", {"quorvin", "cz.quorvin.app://a b/"}, std::nullopt},
      {"a very long text", {"quorvin", std::string(1 << 20, ' ') + "x y"}, std::nullopt},
      {"a very long link", {"quorvin", long_link}, long_link},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(href(deep_link_from_second_instance(c.argv, kSchemes)), c.link) << c.what;
  }
}

TEST(DeepLinkFromSecondInstance, AcceptsEachConfiguredScheme) {
  // One configured scheme has capitals and still matches the lower-case form that the parser
  // gives. The link also needs no slashes after its colon.
  const std::vector<std::string> schemes = {"cz.quorvin.app", "X-Other"};
  EXPECT_EQ(href(deep_link_from_second_instance(Args{"quorvin", "x-other:thing"}, schemes)),
            "x-other:thing");
  EXPECT_EQ(href(deep_link_from_second_instance(Args{"quorvin", kLink}, schemes)), kLink);
  // With no schemes configured nothing matches, not even a well-formed link.
  EXPECT_EQ(deep_link_from_second_instance(Args{"quorvin", kLink}, {}), std::nullopt);
}

TEST(DeepLinksFromCommandLine, TakesEveryLinkAfterTheProgramName) {
  // Unlike a second instance's arguments, unsuitable ones are skipped here and do not spoil the
  // rest. Of the six, the first is the program name although it is a link; the flag, the https
  // address and the empty text drop out; two links remain, in their order.
  EXPECT_EQ(hrefs(deep_links_from_command_line(
                Args{kLink, "--flag", kLink, "https://example.com/", "CZ.QUORVIN.APP://x", ""},
                kSchemes)),
            (Args{kLink, "cz.quorvin.app://x"}));
  // An empty argv lacks even a program name to skip, and gives no links.
  EXPECT_EQ(deep_links_from_command_line(Args{}, kSchemes), Links{});
  EXPECT_EQ(deep_links_from_command_line(Args{"quorvin"}, kSchemes), Links{});
}

TEST(DeepLinks, RaisesOneEventPerSingleLinkAndMakesItTheCurrentLink) {
  DeepLinks links(kSchemes, parsed({"cz.quorvin.app://start"}));
  std::vector<Args> first;
  std::vector<Args> second;
  links.on_open_url([&](const Links& opened) { first.push_back(hrefs(opened)); });
  DeepLinks copy = links;  // copies share one state
  copy.on_open_url([&](const Links& opened) { second.push_back(hrefs(opened)); });

  // No link, a link with company and a foreign scheme: none raises an event, and the link from the
  // start stays current.
  links.handle_second_instance(Args{"quorvin"});
  links.handle_second_instance(Args{"quorvin", kLink, "--x"});
  links.handle_second_instance(Args{"quorvin", "https://example.com/"});
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(current(links), Args{"cz.quorvin.app://start"});

  // Handed to the copy, yet both handlers run once and the original reports the new link. It
  // replaces the start link and is not added to it.
  copy.handle_second_instance(Args{"quorvin", kLink});
  EXPECT_EQ(first, std::vector<Args>{Args{kLink}});
  EXPECT_EQ(second, std::vector<Args>{Args{kLink}});
  EXPECT_EQ(current(links), Args{kLink});
}

TEST(DeepLinks, KeepsAnUnreadableCommandLineAsTheCurrentLinksError) {
  DeepLinks links(kSchemes, std::unexpected(std::string("cannot read the command line")));
  EXPECT_EQ(links.current_links().error(), "cannot read the command line");
  // The error lasts only until a link arrives, which then takes its place.
  links.handle_second_instance(Args{"quorvin", kLink});
  EXPECT_EQ(current(links), Args{kLink});
}

TEST(DeepLinks, HandlersMayUseTheStateWhileTheyRun) {
  DeepLinks links(kSchemes, Links{});
  std::vector<std::string> seen;
  int later_calls = 0;
  // The handler calls back into the object that is running it, so no lock that these calls need
  // may be held meanwhile, and the handler list must survive growing. That `seen` holds the new
  // link shows the current links are updated before the handlers run.
  links.on_open_url([&](const Links&) {
    seen = current(links).value();
    links.on_open_url([&](const Links&) { ++later_calls; });
  });
  links.handle_second_instance(Args{"quorvin", kLink});
  EXPECT_EQ(seen, Args{kLink});
  EXPECT_EQ(later_calls, 0);  // registered during the event: from the next one on
  // The outer handler runs again and registers a second counter, but only the one from the first
  // event counts this time, so the total is 1 and not 2.
  links.handle_second_instance(Args{"quorvin", kLink});
  EXPECT_EQ(later_calls, 1);
}

}  // namespace
}  // namespace quorvin::shell
