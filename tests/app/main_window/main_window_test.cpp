// The main window in the real web view: where it opens and the two page globals.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;

// GoogleTest builds a fresh fixture for each test, so the service is constructed before the body
// calls run_application and outlives the application run there.
class MainWindow : public ::testing::Test {
 protected:
  LocalService service{{"--pages", QUORVIN_TEST_PAGES, "--status", "503"}};
};

// d gives a property's three flags, or null when the window has no own property of that name. It
// leaves the value out, so both globals can be compared with one expected object. The later fields
// read through the startup global and throw if it is undefined.
const char* kDescribeGlobals = R"((() => {
  const d = (name) => {
    const p = Object.getOwnPropertyDescriptor(window, name);
    return p ? { writable: p.writable, enumerable: p.enumerable, configurable: p.configurable } : null;
  };
  return { native: d('__QUORVIN_VARNOK_NATIVE__'), startup: d('__QUORVIN_STARTUP__'),
           flags: window.__QUORVIN_VARNOK_NATIVE__, dashboard: window.__QUORVIN_STARTUP__.dashboard,
           locales: Object.keys(window.__QUORVIN_STARTUP__.catalog.messages).length,
           minimum: window.__QUORVIN_STARTUP__.minimumAndroidWebView };
})())";

TEST_F(MainWindow, OpensOnTheStartupPageWithBothGlobals) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(main);
    // The wait comes before any script, which would otherwise run in whatever document the view
    // holds at that moment.
    ASSERT_TRUE(wait_for_url(*main, startup_url()));
    EXPECT_EQ(evaluate(*main, "document.title"), "Quorvin");
    // Not writable and not configurable together rule out assignment, deletion and redefinition;
    // not enumerable keeps the name out of Object.keys and for-in loops.
    const json read_only = {{"writable", false}, {"enumerable", false}, {"configurable", false}};
    const json globals = evaluate(*main, kDescribeGlobals);
    EXPECT_EQ(globals["native"], read_only);
    EXPECT_EQ(globals["startup"], read_only);
    // The whole object is compared, so an added flag fails here just as a missing or changed one
    // does.
    EXPECT_EQ(globals["flags"], (json{{"platform", "linux"},
                                      {"version", QUORVIN_VERSION},
                                      {"oauth", true},
                                      {"push", false},
                                      {"desktopNotifications", true}}));
    EXPECT_EQ(globals["dashboard"], std::string(config::kDashboardUrl));
    EXPECT_EQ(globals["locales"], 16);
    EXPECT_EQ(globals["minimum"], 0);
  });
}

TEST_F(MainWindow, DashboardPagesSeeTheGlobalsFirstAndCannotChangeThem) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(main);
    const std::string page = service.origin() + "/globals";
    main->navigate(page);
    ASSERT_TRUE(wait_for_url(*main, page));
    EXPECT_EQ(evaluate(*main, "window.firstSeen"),
              (json{{"native", "object"}, {"startup", "object"}}));

    // Each attempt has its own try, so one that throws does not skip the rest. Identity alone
    // would miss a change inside the object, so push and platform are read back as well.
    const json after_tampering = evaluate(*main, R"((() => {
      const before = window.__QUORVIN_VARNOK_NATIVE__;
      try { window.__QUORVIN_VARNOK_NATIVE__ = { push: true }; } catch (e) {}
      try { window.__QUORVIN_VARNOK_NATIVE__.push = true; } catch (e) {}
      try { window.__QUORVIN_VARNOK_NATIVE__.platform = 'evil'; } catch (e) {}
      try { delete window.__QUORVIN_VARNOK_NATIVE__; } catch (e) {}
      try { Object.defineProperty(window, '__QUORVIN_VARNOK_NATIVE__', { value: 1 }); } catch (e) {}
      try { window.__QUORVIN_STARTUP__ = { dashboard: 'https://evil.example/' }; } catch (e) {}
      return { same: window.__QUORVIN_VARNOK_NATIVE__ === before,
               push: window.__QUORVIN_VARNOK_NATIVE__.push,
               platform: window.__QUORVIN_VARNOK_NATIVE__.platform,
               dashboard: window.__QUORVIN_STARTUP__.dashboard };
    })())");
    EXPECT_EQ(after_tampering, (json{{"same", true},
                                     {"push", false},
                                     {"platform", "linux"},
                                     {"dashboard", std::string(config::kDashboardUrl)}}));

    // A nested frame of the same origin gets neither global on its own window.
    ASSERT_TRUE(wait_until([&] {
      // The frame loads on its own schedule, and seen stays undefined until it is set there, so
      // this polls before the values are compared.
      return evaluate(*main, "document.getElementById('same').contentWindow.seen !== undefined") ==
             json(true);
    }));
    EXPECT_EQ(evaluate(*main, "document.getElementById('same').contentWindow.seen"),
              (json{{"native", false}, {"startup", false}}));

    // Every new document of the top-level frame gets them again.
    const std::string next = service.origin() + "/frame-probe";
    // A navigation to another document brings a new window object, so properties defined on the
    // previous one do not carry over and must be defined again.
    main->navigate(next);
    ASSERT_TRUE(wait_for_url(*main, next));
    EXPECT_EQ(evaluate(*main, "window.seen"), (json{{"native", true}, {"startup", true}}));
  });
}

}  // namespace
}  // namespace quorvin::testing
