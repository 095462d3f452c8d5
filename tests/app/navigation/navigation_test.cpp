// The main window's navigation and new-window policy in the real web view: it stays on the
// dashboard's origin, and other https links reach the default browser, here a desktop entry in
// a temporary XDG data folder that writes each address it is given to a file.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"
#include "support/recording_browser.hpp"
#include "support/x_input.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Navigation : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(record_); }

  // Opens the links page in the main window and returns the window.
  std::shared_ptr<shell::Window> open_links(shell::AppHandle app) {
    auto main = app.window("main");
    EXPECT_TRUE(wait_for_url(*main, dashboard_));
    main->navigate(links_);
    EXPECT_TRUE(wait_for_url(*main, links_));
    return main;
  }

  const fs::path record_ = install_recording_browser();
  LocalService service_{{"--pages", QUORVIN_TEST_PAGES}};
  const std::string dashboard_{config::kDashboardUrl};
  const std::string links_ = service_.origin() + "/links";
};

TEST_F(Navigation, NewWindowRequestsNavigateTheMainWindowOrReachTheBrowser) {
  run_application([&](shell::AppHandle app) {
    auto main = open_links(app);
    // Links that the policy drops: nothing opens and the page stays.
    for (const char* id : {"external-user", "blank", "http", "mailto", "startup"}) {
      main->eval(std::string("document.getElementById('") + id + "').click()");
    }
    main->eval("window.open('about:blank'); window.open('http://example.com/')");
    settle(1500ms);
    EXPECT_EQ(main->url(), links_);
    EXPECT_EQ(read_record(record_), "");

    // Other https addresses go to the browser, once each, exactly as the page gave them. Each
    // launch is awaited before the next, so the record keeps their order.
    std::string expected;
    auto expect_opened = [&](const std::function<void()>& request, const std::string& url) {
      request();
      expected += url + "\n";
      EXPECT_TRUE(wait_until([&] { return read_record(record_) == expected; }, 10s))
          << read_record(record_);
      // One new window per gesture: requests that no new input made are spaced out.
      settle(300ms);
    };
    expect_opened([&] { main->eval("document.getElementById('external').click()"); },
                  "https://example.com/path?q=1&x=%20y");
    expect_opened([&] { main->eval("window.open('https://example.net/opened?by=script')"); },
                  "https://example.net/opened?by=script");
    // Ctrl-, Shift- and middle-clicks on a plain link ask for a new browsing context too.
    expect_opened([&] { ASSERT_TRUE(click_element(*main, "plain", "ctrl")); },
                  "https://example.org/modified");
    expect_opened([&] { ASSERT_TRUE(click_element(*main, "plain", "shift")); },
                  "https://example.org/modified");
    expect_opened([&] { ASSERT_TRUE(click_element(*main, "plain", "", 2)); },
                  "https://example.org/modified");
    settle(500ms);
    EXPECT_EQ(read_record(record_), expected);
    EXPECT_EQ(main->url(), links_);
    EXPECT_EQ(app.window("main").get(), main.get());

    // A dashboard address asked for in a new window loads in the main window.
    main->eval("document.getElementById('dashboard').click()");
    EXPECT_TRUE(wait_for_url(*main, dashboard_ + "?from=new-window"));
  });
}

TEST_F(Navigation, TheTopLevelFrameNeverLeavesThePolicy) {
  run_application([&](shell::AppHandle app) {
    auto main = open_links(app);
    const std::string port = service_.origin().substr(service_.origin().rfind(':') + 1);
    const std::string refused[] = {
        "https://example.com/",
        "http://localhost:" + port + "/dashboard",
        "https://user@localhost:" + port + "/dashboard",
        "https://127.0.0.1:" + port + "/dashboard",
        "about:blank",
        "about:srcdoc",
        "data:text/html,<p>data</p>",
        "file:///etc/hostname",
        "mailto:someone@example.com",
        "quorvin://localhost/startup.js",
    };
    for (const auto& target : refused) {
      SCOPED_TRACE(target);
      main->eval("location.href = " + json(target).dump());
      settle(700ms);
      EXPECT_EQ(main->url(), links_);
      EXPECT_EQ(evaluate(*main, "window.marker"), "links page");
    }
    // A blob address wrapping a page of the dashboard's origin is refused too.
    main->eval(
        R"(location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' })))");
    settle(700ms);
    EXPECT_EQ(evaluate(*main, "window.marker"), "links page");
    EXPECT_EQ(read_record(record_), "");  // refused navigations are not handed to the browser
  });
}

TEST_F(Navigation, NestedFramesLoadWhatTheirPageLoads) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    // Trust the local service under its second name too, so the page can frame another origin.
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_file(QUORVIN_TEST_CERT_FILE_PATH, nullptr);
    ASSERT_TRUE(certificate);
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(main->web_view()),
                                                      certificate, "127.0.0.1");
    g_object_unref(certificate);
    main->navigate(links_);
    ASSERT_TRUE(wait_for_url(*main, links_));
    // The frame's document is cross-origin: its window is reachable, its content is not.
    EXPECT_TRUE(wait_until([&] {
      return evaluate(*main, R"((() => {
        try { document.getElementById('cross').contentWindow.document; return 'same'; }
        catch (e) { return 'cross'; } })())") == json("cross");
    }));
    EXPECT_EQ(main->url(), links_);
  });
}

}  // namespace
}  // namespace quorvin::testing
