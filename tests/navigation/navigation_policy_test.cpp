/*
 * Tests which addresses the main window may load and what becomes of a request for a new window.
 * navigation_allowed takes raw text, while new_window_action and allows_navigation take parsed
 * urls, and each gets the dashboard's url to compare with. One table holds both verdicts per
 * address; two further tests look at how origins compare.
 */
#include "navigation/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace quorvin {
namespace {

// The two verdicts are separate: the app's own start page may load in the main window, yet a
// request to open it in a new one is dropped.
struct Case {
  const char* url;
  bool navigation;
  NewWindowAction new_window;
};

// In the table, Main goes with the dashboard's origin, Browser with other https addresses that
// carry no user name or password, and Drop with the rest.
constexpr auto Main = NewWindowAction::NavigateMain;
constexpr auto Browser = NewWindowAction::OpenInBrowser;
constexpr auto Drop = NewWindowAction::Drop;

// The production dashboard: https, the service host, path /dashboard.
const Case kCases[] = {
    {"quorvin://localhost/index.html", true, Drop},
    {"quorvin://localhost", true, Drop},
    {"quorvin://localhost/", true, Drop},
    {"quorvin://localhost/index.html#retry", true, Drop},
    {"quorvin://localhost/index.html?", false, Drop},
    {"quorvin://localhost/index.html?lang=de", false, Drop},
    {"quorvin://localhost/startup.js", false, Drop},
    {"quorvin://localhost/index.html/", false, Drop},
    {"quorvin://LOCALHOST/index.html", false, Drop},
    {"quorvin://localhost:80/index.html", false, Drop},
    {"quorvin://user@localhost/index.html", false, Drop},
    {"QUORVIN://localhost/index.html", true, Drop},  // schemes are lower-cased by the parser
    {"https://app.quorvin.cz/dashboard", true, Main},
    {"https://app.quorvin.cz/", true, Main},
    {"https://app.quorvin.cz/reports/7?tab=a#top", true, Main},
    {"https://APP.Quorvin.CZ./x", false, Browser},  // a trailing dot is another host
    {"https://APP.Quorvin.CZ/x", true, Main},
    {"https://app.quorvin.cz:443/dashboard", true, Main},
    {"https://app.quorvin.cz:8443/dashboard", false, Browser},
    {"https://user@app.quorvin.cz/dashboard", false, Drop},
    {"https://:secret@app.quorvin.cz/dashboard", false, Drop},
    {"http://app.quorvin.cz/dashboard", false, Drop},
    {"wss://app.quorvin.cz/dashboard", false, Drop},
    {"https://example.com/page", false, Browser},
    {"https://example.com:8080/page?q#f", false, Browser},
    {"https://user@example.com/page", false, Drop},
    {"https://xn--nxasmq6b.example/", false, Browser},
    {"mailto:someone@example.com", false, Drop},
    {"tel:+420123456789", false, Drop},
    {"blob:https://app.quorvin.cz/0b8e1a1c-2f57-4a0b-9f0e-5c1d8f7a6b21", false, Drop},
    {"about:blank", false, Drop},
    {"data:text/html,<p>x</p>", false, Drop},
    {"javascript:alert(1)", false, Drop},
    {"file:///etc/passwd", false, Drop},
    {"not a url", false, Drop},
    {"", false, Drop},
};

TEST(NavigationPolicy, MainWindowHandlersDecideEachAddress) {
  // The path plays no part in the comparison: /reports/7 is allowed, port 8443 is not, and :443
  // equals no port because it is the https default.
  const auto dashboard = url::parse("https://app.quorvin.cz/dashboard");
  ASSERT_TRUE(dashboard);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(navigation_allowed(*dashboard, c.url), c.navigation);
    const auto parsed = url::parse(c.url);
    // Text that does not parse cannot be passed on, so Drop is filled in for it here; the call
    // above takes the raw text and must refuse it itself.
    EXPECT_EQ(parsed ? new_window_action(*dashboard, *parsed) : Drop, c.new_window);
  }
}

// Hosts compare by value, not by spelling. 0x7f.1 has 127 in its first byte and 1 in the rest, and
// 2130706433 is 127 * 2^24 + 1, so both mean 127.0.0.1.
TEST(NavigationPolicy, OriginsCompareAsValues) {
  const auto by_ip = url::parse("https://127.0.0.1:8443/dashboard");
  ASSERT_TRUE(by_ip);
  for (const char* same :
       {"https://127.0.0.1:8443/x", "https://0x7f.1:8443/", "https://2130706433:8443/"}) {
    SCOPED_TRACE(same);
    EXPECT_TRUE(allows_navigation(*by_ip, *url::parse(same)));
  }
  const auto ipv6 = url::parse("https://[::1]/dashboard");
  ASSERT_TRUE(ipv6);
  // The long spelling of ::1 with the default port is the same origin; the IPv4 loopback address
  // is another host.
  EXPECT_TRUE(allows_navigation(*ipv6, *url::parse("https://[0:0:0:0:0:0:0:1]:443/")));
  EXPECT_FALSE(allows_navigation(*ipv6, *url::parse("https://127.0.0.1/")));
}

TEST(NavigationPolicy, OpaqueOriginsEqualNothing) {
  // A dashboard with an opaque origin admits no address, not even itself.
  const auto opaque = url::parse("quorvin://localhost/index.html");
  ASSERT_TRUE(opaque);
  // navigation_allowed admits this same address in the table above, so that comes from a rule of
  // its own and not from equal origins.
  EXPECT_FALSE(allows_navigation(*opaque, *opaque));
}

}  // namespace
}  // namespace quorvin
