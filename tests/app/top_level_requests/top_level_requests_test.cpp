// A refused top-level address is not even requested. The web view asks the navigation policy
// about top-level and nested frames alike, so the window alone could refuse such an address only
// when its response arrived; the web process stops the top-level frame's request before it is
// sent. The local service counts every request for its probe addresses.

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"
#include "support/x_input.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;

class TopLevelRequests : public ::testing::Test {
 protected:
  json probes() { return json::parse(service_.request("GET", "/__control/probes")); }
  int hits(const std::string& probe) { return probes().value(probe, 0); }

  static std::string plain_port() {
    const std::string origin = service_origin();
    return std::to_string(std::stoi(origin.substr(origin.rfind(':') + 1)) + 1);
  }

  void expect_plain_http_stays_out(shell::Window& window);

  // The service also answers over plain http, on the port after its own.
  LocalService service_{{"--pages", QUORVIN_TEST_PAGES, "--http-port", plain_port()}};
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

// The loopback address under a name that the web view does not count as potentially
// trustworthy, as it does "localhost" and 127.0.0.0/8: it adds no fetch metadata to its requests.
constexpr const char* kPlainHost = "localhost.";

// Sends the top-level frame of `window`, on the plain host page, to the plain-http host in every
// way a page can, and expects none of the requests to reach the server.
void TopLevelRequests::expect_plain_http_stays_out(shell::Window& window) {
  const std::string plain = std::string("http://") + kPlainHost + ":" + plain_port();
  const std::string page = service_origin() + "/plain-host?plain=" + plain;
  window.navigate(page);
  ASSERT_TRUE(wait_for_url(window, page));
  ASSERT_TRUE(wait_until([&] { return evaluate(window, "frameReady") == json(true); }));
  const struct {
    const char* probe;
    std::string script;  // empty: the user clicks the other origin's link to the top frame
  } tries[] = {
      {"assign", "location.href = `${plain}/__probe/assign`"},
      {"form", "document.getElementById('form').submit()"},
      {"refresh",
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; "
       "m.content = `0;url=${plain}/__probe/refresh`; document.head.append(m)"},
      {"redirect",
       "location.href = '/__answer?status=302&header=' + "
       "encodeURIComponent(`Location: ${plain}/__probe/redirect`)"},
      {"second-redirect",
       "location.href = '/__answer?status=302&header=' + encodeURIComponent('Location: ' + "
       "'/__answer?status=302&header=' + "
       "encodeURIComponent(`Location: ${plain}/__probe/second-redirect`))"},
      {"from-frame", ""},
  };
  for (const auto& attempt : tries) {
    SCOPED_TRACE(attempt.probe);
    if (attempt.script.empty()) {
      ASSERT_TRUE(click_element(window, "frame"));
    } else {
      window.eval(attempt.script);
    }
    settle(700ms);
    EXPECT_EQ(window.url(), page);
    EXPECT_EQ(evaluate(window, "window.marker"), "plain host");
  }
  settle(300ms);
  EXPECT_EQ(probes(), json::object());
}

TEST_F(TopLevelRequests, PlainHttpAddressesNeverReachTheirServer) {
  // In the main window, and in a window whose own policy lets everything in: the web process
  // alone stops the requests there.
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, std::string(config::kDashboardUrl)));
    second_origin(app);
    {
      SCOPED_TRACE("main window");
      expect_plain_http_stays_out(*main);
    }
    shell::WindowOptions options;
    options.label = "open";
    options.url = "about:blank";
    options.on_navigation = [](std::string_view) { return true; };
    auto open = app.create_window(std::move(options));
    ASSERT_TRUE(open);
    SCOPED_TRACE("window admitting everything");
    expect_plain_http_stays_out(**open);
  });
}

}  // namespace
}  // namespace quorvin::testing
