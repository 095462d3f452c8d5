// A sign-in whose browser cannot be started: the page learns so, and the sign-in is expected
// all the same, so a callback that still arrives (the user opened the address by hand) is taken.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "oauth/commands.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"
#include "support/recording_browser.hpp"

namespace quorvin::testing {
namespace {

TEST(SignInWithoutBrowser, TheFailureIsReportedAndTheStateExpected) {
  install_missing_browser();
  LocalService service{{"--status", "503"}};
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    const std::string dashboard(config::kDashboardUrl);
    main->navigate(dashboard);
    ASSERT_TRUE(wait_for_url(*main, dashboard));
    const std::string state = "signin_without_browser";
    const std::string address = std::string(config::kServiceOrigin) +
                                "/pt-BR/auth/native-bridge?challenge=" + std::string(43, 'h') +
                                "&provider=discord&state=" + state;
    EXPECT_EQ(evaluate_async(
                  *main, "try { await window.__QUORVIN_IPC__.invoke('open_native_oauth', { url: " +
                             nlohmann::json(address).dump() +
                             " }); return 'opened'; } catch (e) { return e; }"),
              std::string(oauth::kCouldNotOpenBrowser));
    auto callbacks = app.state<oauth::PendingDeepLinks>().callbacks().lock();
    ASSERT_TRUE((*callbacks)->expected());
    EXPECT_EQ((*callbacks)->expected()->state, state);
  });
}

}  // namespace
}  // namespace quorvin::testing
