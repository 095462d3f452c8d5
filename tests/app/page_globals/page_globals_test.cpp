/*
 * Compares the JavaScript that the two script builders return as plain text, without running it,
 * so even a change of indentation or key order in a template fails here until the expected strings
 * change too.
 */
#include "app/page_globals.hpp"

#include <gtest/gtest.h>

namespace quorvin {
namespace {

TEST(PageGlobals, NativeFeaturesScriptIsTheFiveLineTemplate) {
  EXPECT_EQ(native_features_script("linux", "1.3.3", true, false, true),
            "if (window.top === window) {\n"
            "          Object.defineProperty(window, '__QUORVIN_VARNOK_NATIVE__', {\n"
            "            value: Object.freeze({ platform: 'linux', version: '1.3.3', oauth: true, "
            "push: false, desktopNotifications: true }),\n"
            "          });\n"
            "        }");
  // With these all false, the first and last flags are shown to follow their arguments, since the
  // call above passes true for both.
  EXPECT_NE(native_features_script("linux", "1.3.3", false, false, false)
                .find("oauth: false, push: false, desktopNotifications: false"),
            std::string::npos);
}

TEST(PageGlobals, StartupGlobalScriptInsertsDashboardAsJsonAndCatalogVerbatim) {
  // The final newline matters: it must reappear before the comma that follows the catalog.
  const std::string catalog = "{\n  \"defaultLocale\": \"cs\"\n}\n";
  EXPECT_EQ(startup_global_script("https://app.quorvin.cz/dashboard", catalog),
            "if (window.top === window) {\n"
            "          Object.defineProperty(window, '__QUORVIN_STARTUP__', {\n"
            "            value: { dashboard: \"https://app.quorvin.cz/dashboard\", catalog: {\n"
            "  \"defaultLocale\": \"cs\"\n"
            "}\n"
            ", minimumAndroidWebView: 0 },\n"
            "          });\n"
            "        }");
}

TEST(PageGlobals, DashboardTextIsEscapedAsJson) {
  const auto script = startup_global_script("https://h/\"'\\</script>", "{}\n");
  // The quote and the backslash each gain a backslash; the apostrophe and </script> stay as they
  // are.
  EXPECT_NE(script.find(R"(dashboard: "https://h/\"'\\</script>")"), std::string::npos);
}

}  // namespace
}  // namespace quorvin
