#pragma once

// What the main window does when its web process ends: it opens the startup page again, which
// probes the service and returns to the dashboard. A process that keeps ending (three times
// within a minute) would make that a loop, so then the startup page waits for the user's retry.

#include <deque>

#include "base/time/clock.hpp"
#include "shell/core/window.hpp"

namespace quorvin {

class WebProcessRecovery {
 public:
  static constexpr int kEndsBeforeHolding = 3;
  static constexpr std::int64_t kWindowSeconds = 60;

  explicit WebProcessRecovery(base::Clock clock = base::monotonic_clock())
      : clock_(std::move(clock)) {}

  enum class Next { ReopenStartupPage, WaitForRetry };
  // Records one end of the web process and says what the window does now.
  Next ended();

 private:
  base::Clock clock_;
  std::deque<base::Instant> ends_;
};

// The main window's handler: reports the end once on standard error and loads the startup page,
// with its retry button waiting when the process keeps ending.
shell::WebProcessEndedHandler main_web_process_handler(shell::AppHandle app);

// When the dashboard fails to load from the startup page after all (the connection drops, the
// server answers 5xx, TLS fails), the main window opens the startup page afresh, which probes
// again; a second failure in a row opens it waiting for the user's retry, so that a service that
// answers the probe but not the dashboard makes no loop.
shell::FallbackLeftInVainHandler main_failed_dashboard_handler(shell::AppHandle app);

}  // namespace quorvin
