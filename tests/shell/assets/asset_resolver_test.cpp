/*
 * Follows a request from its path to the response. resolve_asset turns the path into a table
 * entry, content_type_for goes by the extension, brotli_decompress unpacks stored bytes and
 * extend_policy merges hashes into a content security policy; the serve_asset tests check these
 * results together. Tables come from an AssetFixture and view strings it owns, so the fixture must
 * live as long as its entries are read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brotli_fixture.hpp"
#include "shell/assets/asset_resolver.hpp"

namespace quorvin::shell {
namespace {

// The last two keys differ in their bytes: C3 A9 is é in UTF-8 and EF BF BD is U+FFFD, which lets
// a test tell a decoded name from a replaced one.
testing::AssetFixture site() {
  testing::AssetFixture fixture;
  fixture.add("/index.html", "<p>index</p>")
      .add("/startup.js", "run();")
      .add("/about.html", "<p>about</p>")
      .add("/docs/index.html", "<p>docs</p>")
      .add("/caf\xC3\xA9.txt", "utf-8 name")
      .add("/caf\xEF\xBF\xBD.txt", "replaced name");
  return fixture;
}

// The path is still percent-encoded, as requested; the key is the table key it must lead to.
struct PathCase {
  const char* path;
  const char* key;
};

// A path that matches no key ends at the index page. For example, /startup.js// loses one slash,
// the remaining /startup.js/ matches nothing, and /index.html is the result.
TEST(ResolveAsset, RequestPathsAndTheirFallbacks) {
  const auto fixture = site();
  const auto table = fixture.table();
  const std::vector<PathCase> cases = {
      {"", "/index.html"},                      // bare root
      {"/", "/index.html"},                     // bare root with its slash
      {"/index.html", "/index.html"},           //
      {"/startup.js", "/startup.js"},           //
      {"/startup.js/", "/startup.js"},          // one trailing slash is dropped
      {"/startup.js//", "/index.html"},         // ... only one
      {"/startup%2Ejs", "/startup.js"},         // percent-encoded name
      {"/%73tartup.js", "/startup.js"},         //
      {"/%2Fstartup.js", "/index.html"},        // only one leading slash is dropped
      {"/about", "/about.html"},                // a name without .html
      {"/docs", "/docs/index.html"},            // a folder's index
      {"/docs/", "/docs/index.html"},           //
      {"/missing.css", "/index.html"},          // unknown path: the startup page
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},   // UTF-8 in the name
      {"/caf%E9.txt", "/caf\xEF\xBF\xBD.txt"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto resolved = resolve_asset(table, c.path);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->entry->key, c.key);
  }
}

// The fallback page must itself be in the table: without it an unknown path resolves to nothing,
// while an exact key still works.
TEST(ResolveAsset, NothingWithoutAnIndexPage) {
  testing::AssetFixture fixture;
  fixture.add("/startup.js", "run();");
  EXPECT_FALSE(resolve_asset(fixture.table(), "/missing"));
  EXPECT_TRUE(resolve_asset(fixture.table(), "/startup.js"));
}

// Case is ignored, an unknown extension gives the generic binary type, and a bare "html" without a
// dot does not count as an extension.
TEST(ContentType, FollowsTheExtension) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"index.html", "text/html"},
      {"startup.js", "text/javascript"},
      {"startup.css", "text/css"},
      {"quor.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"data.json", "application/json"},
      {"PAGE.HTML", "text/html"},
      {"archive.tar", "application/octet-stream"},
      {"html", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(BrotliDecompress, RoundTripAndCorruption) {
  const std::string big(100000, 'q');
  testing::AssetFixture fixture;
  fixture.add("/big", big).add_raw("/bad", "not brotli at all");
  const auto table = fixture.table();
  EXPECT_EQ(brotli_decompress(table.find("/big")->bytes), big);
  EXPECT_FALSE(brotli_decompress(table.find("/bad")->bytes));
  // The cut removes the end of the compressed stream, and the result is an error instead of the
  // part decoded so far.
  const auto truncated = brotli_decompress(table.find("/big")->bytes.first(10));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "corrupt Brotli data");
}

constexpr const char* kProduction =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src https://app.quorvin.cz; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct PolicyCase {
  const char* name;
  const char* policy;
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  const char* expected;
};

TEST(ExtendPolicy, AddsHashesToScriptAndStyleSources) {
  const std::vector<PolicyCase> cases = {
      {"script hash into script-src",
       kProduction,
       {"'sha256-A='"},
       {},
       "default-src 'none'; script-src 'self' 'sha256-A='; style-src 'self'; img-src 'self'; "
       "connect-src https://app.quorvin.cz; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
      {"inline style hash into style-src",
       "style-src 'self'; script-src 'self'",
       {"'sha256-S='"},
       {"'sha256-T='"},
       "style-src 'self' 'sha256-T='; script-src 'self' 'sha256-S='"},
      {"nothing to add", kProduction, {}, {}, kProduction},
      {"missing directive starts from default-src",
       "default-src 'self' https://x.cz",
       {"'sha256-A='"},
       {},
       "default-src 'self' https://x.cz; script-src 'self' https://x.cz 'sha256-A='"},
      {"missing directive without default-src",
       "img-src 'self'",
       {},
       {"'sha256-T='"},
       "img-src 'self'; style-src 'sha256-T='"},
      {"'none' gives way to the hash",
       "default-src 'none'; script-src 'none'",
       {"'sha256-A='"},
       {},
       "default-src 'none'; script-src 'sha256-A='"},
      {"a source is added once",
       "script-src 'self' 'sha256-A='",
       {"'sha256-A='", "'sha256-B='"},
       {},
       "script-src 'self' 'sha256-A=' 'sha256-B='"},
      {"directive names ignore case, spacing is tidied",
       "  Script-Src   'self' ;;upgrade-insecure-requests",
       {"'sha256-A='"},
       {},
       "Script-Src 'self' 'sha256-A='; upgrade-insecure-requests"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extend_policy(c.policy, c.scripts, c.styles), c.expected) << c.name;
  }
}

TEST(ServeAsset, HtmlCarriesTheExtendedPolicyOtherFilesNone) {
  auto fixture = site();
  auto table = fixture.table();
  // These hashes go into every HTML page's script-src, while inline_hashes apply to the page under
  // that key.
  table.script_hashes = {"'sha256-S='"};
  table.inline_hashes["/about.html"] = {{"'sha256-I='"}, {"'sha256-T='"}};

  const auto index = serve_asset(table, "script-src 'self'; style-src 'self'", "/nowhere");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<p>index</p>");
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_EQ(index->content_security_policy, "script-src 'self' 'sha256-S='; style-src 'self'");

  // The inline hashes are found by the resolved key /about.html, not by the requested /about, and
  // follow the table-wide hash.
  const auto about = serve_asset(table, "script-src 'self'; style-src 'self'", "/about");
  ASSERT_TRUE(about);
  EXPECT_EQ(about->content_security_policy,
            "script-src 'self' 'sha256-S=' 'sha256-I='; style-src 'self' 'sha256-T='");

  const auto script = serve_asset(table, "script-src 'self'", "/startup.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "run();");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_EQ(script->content_security_policy, std::nullopt);
}

// The same bytes that fail as Brotli data are served unchanged when stored as they are.
TEST(ServeAsset, ServesUncompressedEntriesAsStored) {
  testing::AssetFixture fixture;
  // The explicit length of 15 keeps the zero byte and the text after it; a plain C string would
  // end at "garbage<p>".
  const std::string stored("garbage<p>\0</p>", 15);
  fixture.add_raw("/index.html", stored, AssetEncoding::Identity);
  const auto index = serve_asset(fixture.table(), "script-src 'self'", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, stored);
  EXPECT_EQ(index->content_security_policy, "script-src 'self'");
}

// Two separate failures: an index page whose bytes do not decompress, and a table with no index
// page to fall back on.
TEST(ServeAsset, ReportsWhatCannotBeServed) {
  testing::AssetFixture broken;
  broken.add_raw("/index.html", "garbage");
  EXPECT_FALSE(serve_asset(broken.table(), "", "/"));
  testing::AssetFixture empty;
  EXPECT_FALSE(serve_asset(empty.table(), "", "/"));
}

}  // namespace
}  // namespace quorvin::shell
