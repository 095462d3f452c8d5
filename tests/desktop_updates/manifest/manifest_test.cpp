/*
 * Checks how an update manifest is read and when it leads to an offer. JSON documents go through
 * parse_manifest, which yields a manifest or a printable error; offer then weighs that manifest
 * against a running version, a downgrade flag and an ordered list of platform keys. Its answer
 * takes one of three forms: an error, a success that holds nothing, or a success that holds a url,
 * a version and a signature. platform_keys builds the lists that offer searches, so the order
 * checked in the last test decides which entry the offer cases expect.
 */
#include "desktop_updates/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvin::desktop_updates {
namespace {

using json = nlohmann::json;

// An absolute https address. The relative ones in the cases below are refused, so the base
// document needs a full one.
constexpr std::string_view kUrl = "https://updates.example/downloads/native-updates/q.AppImage";

// Takes the document by value, so the caller's base stays as it was. update overwrites members
// that exist and adds the others: changing the version of kTopLevel keeps its url and signature.
json with(json document, const json& members) {
  document.update(members);
  return document;
}

// The smallest accepted form without platforms: a version plus one url and signature that serve
// every platform. Cases built from it differ by the members they pass, so a refusal points at
// those.
const json kTopLevel = {{"version", "1.3.4"}, {"url", kUrl}, {"signature", "c2ln"}};

// Reads one document with platforms and one without. With platforms, the top-level url is dropped
// and everywhere stays empty; without them, everywhere holds the top-level pair and platforms is
// empty.
TEST(UpdateManifest, ReadsEveryMember) {
  // The top-level url here is no valid address, so the parse can succeed only if that member goes
  // unchecked once platforms exist. The extra member of the second entry and the unknown object
  // must be ignored. The date joins a leap day, second 60, a fraction and an offset.
  const auto manifest = parse_manifest(json::parse(R"({
    "version": "v1.3.4-rc.1+b7",
    "notes": "Faster start.",
    "pub_date": "2024-02-29T23:59:60.25+01:00",
    "url": "ignored, platforms win",
    "platforms": {
      "linux-x86_64-appimage": {"url": "https://a.example/x", "signature": "c2lnMQ=="},
      "linux-aarch64": {"url": "https://a.example/y", "signature": "c2lnMg==", "extra": 1}
    },
    "unknown": {"any": ["thing"]}
  })"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  // The parsed version loses the leading v, while version_text keeps the manifest's own spelling.
  EXPECT_EQ(semver::to_string(manifest->version), "1.3.4-rc.1+b7");
  EXPECT_EQ(manifest->version_text, "v1.3.4-rc.1+b7");
  EXPECT_EQ(manifest->notes, "Faster start.");
  EXPECT_EQ(manifest->pub_date, "2024-02-29T23:59:60.25+01:00");
  EXPECT_FALSE(manifest->everywhere.has_value());
  ASSERT_EQ(manifest->platforms.size(), 2u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64-appimage").url, "https://a.example/x");
  EXPECT_EQ(manifest->platforms.at("linux-aarch64").signature, "c2lnMg==");

  const auto plain = parse_manifest(kTopLevel);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // Absent members come back as empty optionals, so a caller can tell them from empty strings.
  EXPECT_FALSE(plain->notes.has_value());
  EXPECT_FALSE(plain->pub_date.has_value());
  EXPECT_TRUE(plain->platforms.empty());
  ASSERT_TRUE(plain->everywhere.has_value());
  EXPECT_EQ(plain->everywhere->url, kUrl);
  EXPECT_EQ(plain->everywhere->signature, "c2ln");
}

// One bad member refuses the whole document, even an optional one such as notes or pub_date. A
// member that is present must have the right type and form, and null does not count as absent.
TEST(UpdateManifest, AcceptsOrRejectsAsAWhole) {
  // A valid entry for the platforms cases. Inside an object it lets even the number 5 stand as the
  // top-level url; inside an array it is refused, so there the container is at fault and not the
  // entry.
  const json entry = {{"url", kUrl}, {"signature", "c2ln"}};
  struct Case {
    std::string_view name;
    // Holds any JSON value, since a top-level array and a bare string are cases too.
    json document;
    bool accepted;
  };
  // Some date limits are easiest to see in pairs. 2000-02-29 passes and 1900-02-29 fails, because
  // a century is a leap year only when 400 divides it. Second 60 passes in the test above and 61
  // fails here, while minute 60 and hour 24 fail. An offset needs its colon, so +0100 is refused.
  const Case cases[] = {
      {"leading v's", with(kTopLevel, {{"version", "vv1.3.4"}}), true},
      {"name in place of version", {{"name", "1.3.4"}, {"url", kUrl}, {"signature", "s"}}, true},
      {"version wins over name", with(kTopLevel, {{"name", "not semver"}}), true},
      {"version of the wrong type does not fall back to name",
       with(kTopLevel, {{"version", 134}, {"name", "1.3.4"}}), false},
      {"no version", {{"url", kUrl}, {"signature", "s"}}, false},
      {"not semver", with(kTopLevel, {{"version", "1.3"}}), false},
      {"upper-case V", with(kTopLevel, {{"version", "V1.3.4"}}), false},
      {"notes not a string", with(kTopLevel, {{"notes", json::array()}}), false},
      {"notes null", with(kTopLevel, {{"notes", nullptr}}), false},

      {"pub_date Z", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:00Z"}}), true},
      {"pub_date lower case", with(kTopLevel, {{"pub_date", "2024-05-01t12:00:00z"}}), true},
      {"pub_date offset", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:00-07:30"}}), true},
      {"pub_date fraction", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:00.123456Z"}}), true},
      {"pub_date leap day", with(kTopLevel, {{"pub_date", "2000-02-29T00:00:00Z"}}), true},
      {"pub_date yesterday", with(kTopLevel, {{"pub_date", "yesterday"}}), false},
      {"pub_date without zone", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:00"}}), false},
      {"pub_date date only", with(kTopLevel, {{"pub_date", "2024-05-01"}}), false},
      {"pub_date space", with(kTopLevel, {{"pub_date", "2024-05-01 12:00:00Z"}}), false},
      {"pub_date month 13", with(kTopLevel, {{"pub_date", "2024-13-01T12:00:00Z"}}), false},
      {"pub_date day 0", with(kTopLevel, {{"pub_date", "2024-05-00T12:00:00Z"}}), false},
      {"pub_date April 31", with(kTopLevel, {{"pub_date", "2024-04-31T12:00:00Z"}}), false},
      {"pub_date not leap", with(kTopLevel, {{"pub_date", "1900-02-29T12:00:00Z"}}), false},
      {"pub_date hour 24", with(kTopLevel, {{"pub_date", "2024-05-01T24:00:00Z"}}), false},
      {"pub_date minute 60", with(kTopLevel, {{"pub_date", "2024-05-01T12:60:00Z"}}), false},
      {"pub_date second 61", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:61Z"}}), false},
      {"pub_date empty fraction", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:00.Z"}}), false},
      {"pub_date offset hour 24", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:00+24:00"}}),
       false},
      {"pub_date short offset", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:00+0100"}}), false},
      {"pub_date trailing text", with(kTopLevel, {{"pub_date", "2024-05-01T12:00:00Zx"}}), false},
      {"pub_date not a string", with(kTopLevel, {{"pub_date", 1714564800}}), false},

      {"top-level url missing", {{"version", "1.3.4"}, {"signature", "s"}}, false},
      {"top-level signature missing", {{"version", "1.3.4"}, {"url", kUrl}}, false},
      {"top-level url relative", with(kTopLevel, {{"url", "/downloads/x"}}), false},
      {"top-level signature not a string", with(kTopLevel, {{"signature", 1}}), false},
      {"platforms ignore the top level",
       {{"version", "1.3.4"}, {"url", 5}, {"platforms", {{"k", entry}}}},
       true},
      {"platforms empty", {{"version", "1.3.4"}, {"platforms", json::object()}}, true},
      {"platforms not an object", with(kTopLevel, {{"platforms", json::array({entry})}}), false},
      {"entry not an object", with(kTopLevel, {{"platforms", {{"k", "x"}}}}), false},
      {"entry without signature", with(kTopLevel, {{"platforms", {{"k", {{"url", kUrl}}}}}}),
       false},
      {"entry url relative",
       with(kTopLevel, {{"platforms", {{"k", {{"url", "q.AppImage"}, {"signature", "s"}}}}}}),
       false},
      {"entry url not a string",
       with(kTopLevel, {{"platforms", {{"k", {{"url", json::array()}, {"signature", "s"}}}}}}),
       false},
      {"array", json::array({kTopLevel}), false},
      {"string", "1.3.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manifest = parse_manifest(c.document);
    // error() is read only when there is no value, to show why a document that should pass was
    // refused.
    EXPECT_EQ(manifest.has_value(), c.accepted) << (manifest ? "" : manifest.error());
  }
}

// An offer needs two things in this order: a version that differs in an allowed direction, then an
// entry for the platform. So an older version without an entry gives nothing while downgrades are
// off and an error once they are on, because only then is the entry needed.
TEST(UpdateManifest, OffersOnlyWhatTheRulesAllow) {
  // Both entries fit an x86_64 image build but have different urls, so the url in the result shows
  // which key matched.
  const json x86_only = {
      {"version", "1.3.4"},
      {"platforms",
       {{"linux-x86_64", {{"url", "https://a.example/generic"}, {"signature", "g"}}},
        {"linux-x86_64-appimage", {{"url", "https://a.example/image"}, {"signature", "i"}}}}}};
  // No x86_64 key matches here, and there is no top-level pair to fall back on.
  const json arm_only = {
      {"version", "1.3.4"},
      {"platforms", {{"linux-aarch64", {{"url", "https://a.example/arm"}, {"signature", "a"}}}}}};
  // The cases hold spans over these lists, which do not own the strings, so the lists must be
  // named objects that outlive the table.
  const auto image_keys = platform_keys("x86_64", "appimage");
  const auto plain_keys = platform_keys("x86_64", std::nullopt);
  // Even with no keys at all, a top-level entry is still offered, as it is not tied to a platform.
  const std::vector<std::string> no_keys;

  // kNothing is a success without an offer, kError a version worth offering that has no entry for
  // the keys. Being up to date must not look like a failure.
  enum class Outcome { kNothing, kOffered, kError };
  struct Case {
    std::string_view name;
    json document;
    std::string_view running;
    bool allow_downgrades;
    std::span<const std::string> keys;
    Outcome outcome;
    std::string_view url = {};
    // Left empty where the version is not the point of the case; the loop then skips that
    // comparison.
    std::string_view version = {};
  };
  // Versions compare by semver precedence, where 1.3.4-rc.1 is below 1.3.4-rc.2, which is below
  // 1.3.4, and build metadata does not count. So 1.3.3 against a running 1.3.3+b2 gives nothing
  // even with downgrades allowed, while 1.3.4+b2 is offered over 1.3.3+b9 and keeps its metadata.
  // An offered version is in normal form: vv1.3.4 comes out as 1.3.4.
  const Case cases[] = {
      {"same version", kTopLevel, "1.3.4", false, image_keys, Outcome::kNothing},
      {"same version with a v", with(kTopLevel, {{"version", "v1.3.3"}}), "1.3.3", false,
       image_keys, Outcome::kNothing},
      {"newer, any platform", kTopLevel, "1.3.3", false, no_keys, Outcome::kOffered, kUrl, "1.3.4"},
      {"newer with a v", with(kTopLevel, {{"version", "vv1.3.4"}}), "1.3.3", false, image_keys,
       Outcome::kOffered, kUrl, "1.3.4"},
      {"older", kTopLevel, "1.4.0", false, image_keys, Outcome::kNothing},
      {"another processor only", arm_only, "1.3.3", false, image_keys, Outcome::kError},
      {"older and no entry", with(arm_only, {{"version", "1.0.0"}}), "1.3.3", false, image_keys,
       Outcome::kNothing},
      {"installer key first", x86_only, "1.3.3", false, image_keys, Outcome::kOffered,
       "https://a.example/image"},
      {"processor key without installer", x86_only, "1.3.3", false, plain_keys, Outcome::kOffered,
       "https://a.example/generic"},
      {"release above its pre-release", kTopLevel, "1.3.4-rc.1", false, image_keys,
       Outcome::kOffered, kUrl},
      {"pre-release below its release", with(kTopLevel, {{"version", "1.3.4-rc.1"}}), "1.3.4",
       false, image_keys, Outcome::kNothing},
      {"later pre-release", with(kTopLevel, {{"version", "1.3.4-rc.2"}}), "1.3.4-rc.1", false,
       image_keys, Outcome::kOffered, kUrl, "1.3.4-rc.2"},
      {"a rebuild of the running release", with(kTopLevel, {{"version", "1.3.3+rebuild"}}), "1.3.3",
       false, image_keys, Outcome::kNothing},
      {"newer with build metadata", with(kTopLevel, {{"version", "1.3.4+b2"}}), "1.3.3+b9", false,
       image_keys, Outcome::kOffered, kUrl, "1.3.4+b2"},
      {"build metadata removed", with(kTopLevel, {{"version", "1.3.3"}}), "1.3.3+b2", false,
       image_keys, Outcome::kNothing},
      {"downgrade allowed", kTopLevel, "1.4.0", true, image_keys, Outcome::kOffered, kUrl},
      {"downgrades skip another build of the same version", with(kTopLevel, {{"version", "1.3.3"}}),
       "1.3.3+b2", true, image_keys, Outcome::kNothing},
      {"downgrades still skip the same version", kTopLevel, "1.3.4", true, image_keys,
       Outcome::kNothing},
      {"downgrade without entry", with(arm_only, {{"version", "1.0.0"}}), "1.3.3", true, image_keys,
       Outcome::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manifest = parse_manifest(c.document);
    // A fatal check, because the lines below dereference both the manifest and the running
    // version.
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    const auto running = semver::parse(c.running);
    ASSERT_TRUE(running.has_value());
    // The result answers two questions: the outer value says whether the check worked, the inner
    // one whether there is something to install.
    const auto result = offer(*manifest, *running, c.allow_downgrades, c.keys);
    switch (c.outcome) {
      case Outcome::kError:
        EXPECT_FALSE(result.has_value());
        break;
      case Outcome::kNothing:
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(result->has_value());
        break;
      case Outcome::kOffered:
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->url, c.url);
        if (!c.version.empty()) {
          EXPECT_EQ((*result)->version, c.version);
        }
        // The content is not compared, but an offer has to carry a signature.
        EXPECT_FALSE((*result)->signature.empty());
        break;
    }
  }
}

// The installer key comes before the bare processor key, and that order makes offer pick the image
// entry over the generic one. Without an installer the processor key stands alone.
TEST(UpdateManifest, PlatformKeysMostSpecificFirst) {
  EXPECT_EQ(platform_keys("x86_64", "appimage"),
            (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(platform_keys("aarch64", std::nullopt), (std::vector<std::string>{"linux-aarch64"}));
}

}  // namespace
}  // namespace quorvin::desktop_updates
