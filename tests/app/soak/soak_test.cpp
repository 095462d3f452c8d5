// Long use: 100,000 command calls from a page of the dashboard and 10,000 deep links handed over by
// second processes of the real program. The shell's process (this one) and its web process are
// sampled after a warm-up and at the end; memory may grow only within a small bound, descriptors
// and threads not at all beyond a little slack, and the stores stay within their bounds.
//
// QUORVIN_SOAK_CALLS, QUORVIN_SOAK_LINKS and QUORVIN_SOAK_PARALLEL (second processes at a time)
// change the counts for a quicker run by hand.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "oauth/pending_deep_links.hpp"
#include "support/app_harness.hpp"
#include "support/focus_decoy.hpp"
#include "support/local_service.hpp"
#include "support/notification_server.hpp"
#include "support/process_usage.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Growth allowed from the sample after the warm-up to the end. The shell's own memory is what a
// leak of a few hundred bytes per call or link would show (100,000 calls × 200 B ≈ 19 MiB); the
// web process's JavaScript heap rises and falls with its collector, so it gets more room.
constexpr std::size_t kShellGrowthKib = 16 * 1024;
constexpr std::size_t kWebGrowthKib = 64 * 1024;
// Descriptors and threads that come and go on their own (GLib's worker pools, D-Bus).
constexpr std::size_t kFdSlack = 4;
constexpr std::size_t kThreadSlack = 4;

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// A 22-character state that differs for each `n`.
std::string state(int n) {
  std::string text = "soak_" + std::to_string(n);
  return text + std::string(22 - text.size(), 'x');
}

std::string callback(int n) {
  return "cz.quorvin.app://auth?state=" + state(n) + "&code=" + std::string(43, 'c');
}

// The calls of [from, to) from the page, 50 at a time, each of one of sixteen kinds that cover
// every command, its success and its refusals. Answers the count of answers that were not the
// kind's own, with the first of them.
json call_from_page(shell::Window& main, int from, int to) {
  const std::string script = R"(
    const from = )" + std::to_string(from) +
                             R"(, to = )" + std::to_string(to) + R"(;
    const ipc = window.__QUORVIN_IPC__;
    const binding = i => "soak" + (i % 4);
    const state = i => ("soak_" + i).padEnd(22, "x");
    const nullOrLink = v => v === null || (typeof v === "string" && v.startsWith("cz.quorvin.app:"));
    const nullOrOpened = v => v === null || (typeof v.id === "number" && typeof v.path === "string");
    const refusedWith = text => e => typeof e === "string" && e.startsWith(text);
    const kinds = [
      // Shown within the desktop's rate, refused beyond it.
      [i => ["show_desktop_notification", {binding: binding(i), messageId: "m" + i, path: "/messages"}], v => v === null, refusedWith("Could not show desktop notification")],
      [i => ["read_desktop_notification", {binding: binding(i)}], nullOrOpened],
      [i => ["ack_desktop_notification", {binding: binding(i), id: i}], v => v === null],
      [i => ["read_native_oauth_callback", {state: state(i)}], nullOrLink],
      [i => ["open_native_oauth", {url: "https://elsewhere.example/en/auth/native-bridge"}], null, refusedWith("Invalid native sign-in URL")],
      [i => ["soak_unknown_" + (i % 7), {}], null, refusedWith("Command soak_unknown_")],
      [i => ["show_desktop_notification", {binding: "not a binding", messageId: "m", path: "/messages"}], null, refusedWith("Invalid desktop notification")],
      [i => ["ack_desktop_notification", {binding: binding(i), id: String(i)}], null, refusedWith("invalid args `id`")],
      [i => ["read_desktop_notification", [i]], null, refusedWith("invalid args `binding`")],
      [i => ["read_native_oauth_callback", {state: "short"}], null, refusedWith("Invalid native sign-in state")],
    ];
    // Mostly reads, as a dashboard polls; one show in sixteen.
    const order = [0, 1, 2, 3, 1, 4, 5, 1, 6, 3, 7, 1, 8, 3, 9, 1];
    let unexpected = 0, first = null;
    const note = (what, i, got) => { if (!unexpected++) first = {what, i, got: String(got)}; };
    const one = i => {
      const [make, resolves, rejects] = kinds[order[i % order.length]];
      const [command, args] = make(i);
      return ipc.invoke(command, args).then(
        v => { if (!resolves || !resolves(v)) note(command + " resolved", i, JSON.stringify(v)); },
        e => { if (!rejects || !rejects(e)) note(command + " rejected", i, e); });
    };
    for (let start = from; start < to; start += 50) {
      const batch = [];
      for (let i = start; i < Math.min(start + 50, to); i++) batch.push(one(i));
      await Promise.all(batch);
    }
    return {unexpected, first};
  )";
  return evaluate_async(main, script, std::chrono::minutes(5));
}

// Second processes of the real program, `parallel` at a time, each handing over one callback
// link of [from, to). The main loop runs meanwhile, so this process answers their hand-overs.
// Answers how many did not exit with status 0.
int hand_over_links(int from, int to, int parallel) {
  struct Counts {
    int finished = 0, failed = 0;
  };
  using Shared = std::shared_ptr<Counts>;
  const auto counts = std::make_shared<Counts>();
  const auto spawn = [&](int n) {
    const std::string link = callback(n);
    std::vector<char*> argv = {const_cast<char*>(QUORVIN_EXECUTABLE),
                               const_cast<char*>(link.c_str()), nullptr};
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &pid, nullptr)) {
      ++counts->failed;
      ++counts->finished;
      return;
    }
    // The watch owns a share of the counts, so a child that outlives the wait touches nothing
    // gone.
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid child, gint status, gpointer data) {
          auto& shared = *static_cast<Shared*>(data);
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (shared->failed++ < 5)
              std::printf("[soak] a second process ended with status %d\n", status);
          }
          ++shared->finished;
          g_spawn_close_pid(child);
        },
        std::make_unique<Shared>(counts).release(),
        [](gpointer data) { std::unique_ptr<Shared>(static_cast<Shared*>(data)); });
  };
  const int total = to - from;
  int launched = 0;
  wait_until(
      [&] {
        while (launched - counts->finished < parallel && launched < total) spawn(from + launched++);
        return counts->finished == total;
      },
      std::chrono::hours(1));
  return counts->failed + (total - counts->finished);
}

struct Sample {
  ProcessUsage shell;
  ProcessUsage web;
  std::size_t web_processes = 0;
};

// The shell's process and the web process that shows the page: WebKit may keep a spare web
// process besides it, so it is the one that has done the most work.
std::optional<Sample> sample() {
  const auto web = descendants_named(getpid(), "WebKitWebProces");
  if (web.empty()) {
    ADD_FAILURE() << "no web process";
    return std::nullopt;
  }
  const pid_t page = *std::ranges::max_element(web, {}, cpu_ticks);
  auto shell = usage_of(getpid());
  auto page_usage = usage_of(page);
  if (!shell || !page_usage) return std::nullopt;
  if (std::getenv("QUORVIN_SOAK_DESCRIBE")) {
    std::printf("%s\n%s\n", describe_holdings(getpid()).c_str(), describe_holdings(page).c_str());
  }
  return Sample{*shell, *page_usage, web.size()};
}

void print(const char* when, const Sample& s) {
  std::printf(
      "[soak] %s: shell %zu KiB, %zu fds, %zu threads; web process %zu KiB, %zu fds, %zu threads "
      "(%zu web processes)\n",
      when, s.shell.rss_kib, s.shell.fds, s.shell.threads, s.web.rss_kib, s.web.fds, s.web.threads,
      s.web_processes);
  std::fflush(stdout);
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

TEST(Soak, LongUseLeaksNothingAndKeepsTheStoresInBounds) {
  const int calls = setting("QUORVIN_SOAK_CALLS", 100000);
  const int links = setting("QUORVIN_SOAK_LINKS", 10000);
  const int parallel = setting("QUORVIN_SOAK_PARALLEL", 2);
  constexpr int kWarmCalls = 4000;
  constexpr int kWarmLinks = 40;

  LocalService service({"--pages", QUORVIN_SOAK_PAGES});
  NotificationServer server({.recorded_calls = 0});
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, std::string(config::kDashboardUrl)));
    // A page of the dashboard's origin that only counts the sign-in events; the demo dashboard
    // would log each call and event on the page, which grows by design.
    ASSERT_TRUE(open_counting_events(*main, std::string(config::kServiceOrigin) + "/soak",
                                     "quorvin:native-oauth-callback", "events"));

    // Warm-up: caches, the JIT, the bus connections and the pools reach their working size.
    {
      FocusDecoy decoy;
      ASSERT_TRUE(decoy.take_focus(*main));
      EXPECT_EQ(call_from_page(*main, 0, kWarmCalls),
                (json{{"unexpected", 0}, {"first", nullptr}}));
    }
    EXPECT_EQ(hand_over_links(0, kWarmLinks, parallel), 0);
    settle(1s);
    const auto before = sample();
    ASSERT_TRUE(before);
    print("after the warm-up", *before);

    auto started = SteadyClock::now();
    {
      FocusDecoy decoy;
      ASSERT_TRUE(decoy.take_focus(*main));
      for (int from = kWarmCalls; from < kWarmCalls + calls; from += 5000) {
        const auto answer = call_from_page(*main, from, std::min(from + 5000, kWarmCalls + calls));
        ASSERT_EQ(answer, (json{{"unexpected", 0}, {"first", nullptr}})) << "calls from " << from;
      }
    }
    std::printf("[soak] %d command calls in %.1f s\n", calls, seconds_since(started));
    std::fflush(stdout);
    started = SteadyClock::now();
    EXPECT_EQ(hand_over_links(kWarmLinks, kWarmLinks + links, parallel), 0);
    std::printf("[soak] %d deep links through second processes (%d at a time) in %.1f s\n", links,
                parallel, seconds_since(started));

    settle(1s);
    const auto after = sample();
    ASSERT_TRUE(after);
    print("at the end", *after);
    EXPECT_EQ(after->web.pid, before->web.pid) << "the page's web process was replaced";
    EXPECT_LE(after->web_processes, before->web_processes + 1);
    EXPECT_LE(after->shell.rss_kib, before->shell.rss_kib + kShellGrowthKib);
    EXPECT_LE(after->web.rss_kib, before->web.rss_kib + kWebGrowthKib);
    EXPECT_LE(after->shell.fds, before->shell.fds + kFdSlack);
    EXPECT_LE(after->web.fds, before->web.fds + kFdSlack);
    EXPECT_LE(after->shell.threads, before->shell.threads + kThreadSlack);
    EXPECT_LE(after->web.threads, before->web.threads + kThreadSlack);

    // The stores hold their bounds, and what they hold is the latest. Shows beyond the rate were
    // refused, so the desktop got no more than the notification store holds.
    EXPECT_GE(server.call_count(), 1u);
    EXPECT_LE(server.call_count(), desktop_notifications::kMaxNotifications);
    EXPECT_EQ(
        (*app.state<desktop_notifications::DesktopNotifications>().store().lock())->queue().size(),
        server.call_count());
    EXPECT_EQ((*app.state<oauth::PendingDeepLinks>().callbacks().lock())->entries().size(), 8u);
    const int last = kWarmLinks + links - 1;
    EXPECT_EQ(invoke_command(*main, "read_native_oauth_callback", {{"state", state(last)}}),
              (json{{"value", callback(last)}}));
    EXPECT_GE(evaluate(*main, "window.events").get<int>(), 1);
  });
}

}  // namespace
}  // namespace quorvin::testing
