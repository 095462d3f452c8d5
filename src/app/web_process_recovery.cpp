/*
 * Brings the main window back to the startup page after its web process ends or the dashboard
 * fails to load. "#retry" is added when another automatic try could loop. Both handlers hold the
 * application weakly and do nothing once it or the window is gone.
 */
#include "app/web_process_recovery.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "shell/core/app.hpp"

namespace quorvin {

WebProcessRecovery::Next WebProcessRecovery::ended() {
  const base::Instant now = clock_();
  // Ends 60 or more whole seconds old no longer count. Ends at 0, 30 and 59 s leave three in the
  // queue and hold the page; with the third at 60 s, the first is dropped and the page reopens.
  while (!ends_.empty() && base::whole_seconds_between(ends_.front(), now) >= kWindowSeconds) {
    ends_.pop_front();
  }
  ends_.push_back(now);
  return static_cast<int>(ends_.size()) >= kEndsBeforeHolding ? Next::WaitForRetry
                                                              : Next::ReopenStartupPage;
}

shell::WebProcessEndedHandler main_web_process_handler(shell::AppHandle app) {
  auto recovery = std::make_shared<WebProcessRecovery>();
  return [recovery, weak = app.weak()](std::string_view reason) {
    std::fprintf(stderr, "the main window's page stopped: %.*s\n", static_cast<int>(reason.size()),
                 reason.data());
    auto running = weak.lock();
    auto main = running ? running->window(config::kMainWindow) : nullptr;
    if (!main) return;
    std::string startup(config::kStartupPageUrl);
    // The startup page does not probe by itself when it is opened for a retry.
    if (recovery->ended() == WebProcessRecovery::Next::WaitForRetry) startup += "#retry";
    main->navigate(startup);
  };
}

shell::FallbackLeftInVainHandler main_failed_dashboard_handler(shell::AppHandle app) {
  return [weak = app.weak()](bool again) {
    auto running = weak.lock();
    auto main = running ? running->window(config::kMainWindow) : nullptr;
    if (!main) return;
    std::string startup(config::kStartupPageUrl);
    if (again) startup += "#retry";
    main->navigate(startup);
  };
}

}  // namespace quorvin
