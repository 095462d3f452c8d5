// A cold start by a callback link: the link on the command line is taken in at set-up, before
// any sign-in was started in this process, and the dashboard reads it by its state.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "oauth/pending_deep_links.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"

namespace quorvin::testing {
namespace {

TEST(SignInColdStart, TheLinkThatStartedTheShellIsReadByItsState) {
  LocalService service{{"--status", "503"}};
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    EXPECT_EQ((*app.state<oauth::PendingDeepLinks>().callbacks().lock())->entries().size(), 1u)
        << "taken in at set-up";
    const std::string dashboard(config::kDashboardUrl);
    main->navigate(dashboard);
    ASSERT_TRUE(wait_for_url(*main, dashboard));
    EXPECT_EQ(evaluate_async(*main,
                             "return await window.__QUORVIN_IPC__.invoke("
                             "'read_native_oauth_callback', { state: 'coldstart_state_22char' })"),
              "cz.quorvin.app://auth?state=coldstart_state_22char&error=auth_failed");
  });
}

}  // namespace
}  // namespace quorvin::testing
