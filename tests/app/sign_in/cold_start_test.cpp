// Sign-in links that arrive while no dashboard page listens, with the real program: the link a
// cold start is handed (the shell was closed during the browser's sign-in), and one a later
// process hands over while the startup page waits for the service. The dashboard hears of each
// once it has loaded, exactly once, and finds it when it reads at its load.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/foundation/gobject.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;

constexpr char kLink[] = "cz.quorvin.app://auth?state=coldstart_state_22char&error=auth_failed";

// The program, started as the desktop starts it; ended with SIGTERM (its ordinary exit).
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    std::vector<const char*> argv{QUORVIN_EXECUTABLE};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    process_.reset(g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error));
    EXPECT_TRUE(process_) << error->message;
  }
  ~Program() {
    if (!process_) return;
    g_subprocess_send_signal(process_.get(), SIGTERM);
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Its exit status once it has ended.
  int wait() {
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    const int status = g_subprocess_get_if_exited(process_.get())
                           ? g_subprocess_get_exit_status(process_.get())
                           : -1;
    process_.reset();
    return status;
  }

 private:
  shell::GObjectPtr<GSubprocess> process_;
};

json probes(LocalService& service) {
  return json::parse(service.request("GET", "/__control/probes"), nullptr, false);
}

// The dashboard found the link at its load and heard of it once.
void expect_heard_once(LocalService& service) {
  ASSERT_TRUE(wait_until([&] { return probes(service).contains("event-1-found"); }, 30s))
      << probes(service).dump();
  settle(1500ms);  // for an announcement that should not come
  EXPECT_EQ(probes(service), json({{"load-found", 1}, {"event-1-found", 1}}));
}

TEST(SignInColdStart, TheLinkThatStartedTheShellIsAnnouncedOnceTheDashboardHasLoaded) {
  LocalService service{{"--pages", QUORVIN_TEST_PAGES}};
  Program shell({kLink});
  expect_heard_once(service);
}

TEST(SignInColdStart, ALinkHandedOverDuringTheStartupPageIsAnnouncedToTheDashboard) {
  // The service answers the startup page's probe late: the page shows meanwhile.
  LocalService service{{"--pages", QUORVIN_TEST_PAGES, "--delay", "4"}};
  Program shell({});
  ASSERT_TRUE(wait_until([&] { return service.stats().value("HEAD", 0) > 0; }, 30s))
      << service.stats().dump();
  EXPECT_EQ(Program({kLink}).wait(), 0);
  expect_heard_once(service);
}

}  // namespace
}  // namespace quorvin::testing
