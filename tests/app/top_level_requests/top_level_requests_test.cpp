// A refused top-level address is not even requested. The web view asks the navigation policy
// about top-level and nested frames alike, so the window alone could refuse such an address only
// when its response arrived; the web process stops the top-level frame's request before it is
// sent. The local service counts every request for its probe addresses.

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;

class TopLevelRequests : public ::testing::Test {
 protected:
  json probes() { return json::parse(service_.request("GET", "/__control/probes")); }
  int hits(const std::string& probe) { return probes().value(probe, 0); }

  LocalService service_{{"--pages", QUORVIN_TEST_PAGES}};
  const std::string host_ = service_origin() + "/requests-host";
};

TEST_F(TopLevelRequests, ARefusedTopLevelAddressNeverReachesItsServerWhileFramesStillLoadThere) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, std::string(config::kDashboardUrl)));
    // The other origin's certificate is trusted, so that only the policy stands in the way.
    second_origin(app);
    main->navigate(host_);
    ASSERT_TRUE(wait_for_url(*main, host_));

    const struct {
      const char* probe;
      std::string script;
    } tries[] = {
        {"assign", "location.href = `${other}/__probe/assign?q=1`"},
        {"link", "document.getElementById('link').click()"},
        {"form", "document.getElementById('form').submit()"},
        // Through an address the policy admits, which redirects.
        {"redirect",
         "location.href = '/__answer?status=302&header=' + "
         "encodeURIComponent(`Location: ${other}/__probe/redirect`)"},
        {"from-frame", "frames[0].document.getElementById('top').click()"},
    };
    for (const auto& attempt : tries) {
      SCOPED_TRACE(attempt.probe);
      main->eval(attempt.script);
      settle(700ms);
      EXPECT_EQ(main->url(), host_);
      EXPECT_EQ(evaluate(*main, "window.marker"), "requests host");
      EXPECT_EQ(hits(attempt.probe), 0);
    }

    // A nested frame still loads the same origin, directly and through a redirect, and the page
    // may still fetch from it: each is one request.
    main->eval("document.getElementById('other').src = `${other}/__probe/frame`");
    ASSERT_TRUE(wait_until([&] { return hits("frame") == 1; }));
    main->eval(
        "document.getElementById('other').src = '/__answer?status=302&header=' + "
        "encodeURIComponent(`Location: ${other}/__probe/frame-redirect`)");
    ASSERT_TRUE(wait_until([&] { return hits("frame-redirect") == 1; }));
    main->eval("fetch(`${other}/__probe/fetch`).catch(() => {})");
    ASSERT_TRUE(wait_until([&] { return hits("fetch") == 1; }));

    settle(500ms);
    EXPECT_EQ(probes(), json({{"frame", 1}, {"frame-redirect", 1}, {"fetch", 1}}));
    EXPECT_EQ(main->url(), host_);
  });
}

}  // namespace
}  // namespace quorvin::testing
