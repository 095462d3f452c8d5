// Clicks arrive on the notification service's thread while the page's commands run: the store
// stays consistent, window work happens on the main thread only, and nothing races.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "desktop_notifications/commands.hpp"
#include "shell/core/builder.hpp"
#include "support/fake_window.hpp"

namespace quorvin::desktop_notifications {
namespace {

// Three threads click on notifications while a fourth reads and acknowledges them, and the main
// thread runs the GLib loop. The checks come after everything has stopped, on what must hold
// whatever the interleaving was.
TEST(NotificationConcurrency, ClicksAndCommandsFromSeveralThreadsKeepTheStoreConsistent) {
  shell::Builder builder;
  builder.manage(DesktopNotifications{});
  auto app = std::move(builder).build(shell::Context{});
  ASSERT_TRUE(app);
  constexpr int kBindings = 4;
  // Ten records for each binding, fewer than the queue holds, so none is pushed out and the ids
  // run from 1 to 40.
  constexpr int kRecords = 40;
  auto code = app->run([&](shell::AppHandle handle, shell::RunEvent& event) {
    if (!std::holds_alternative<shell::ReadyEvent>(event)) return;
    auto& state = handle.state<DesktopNotifications>();
    {
      // The lock lives in its own block, so it is released before the threads start and need the
      // store.
      auto store = state.store().lock();
      for (int i = 0; i < kRecords; ++i) {
        (*store)->add("b" + std::to_string(i % kBindings), "m" + std::to_string(i), "/messages");
      }
    }
    testing::FakeWindow page(std::string(config::kDashboardUrl));
    const auto address = url::parse(page.url());
    std::atomic<int> finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        // 7 and 40 share no factor, so each thread reaches all 40 ids, in an order shifted by t.
        for (int i = 0; i < 300; ++i) open_notification(handle, 1 + (i * 7 + t) % kRecords);
        ++finished;
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const std::string binding = "b" + std::to_string(i % kBindings);
        if (auto opened = read_desktop_notification(page, address, state, binding);
            opened && *opened) {
          // The acknowledgement must succeed even if a click has flagged another record of the
          // same binding since the read.
          EXPECT_TRUE(ack_desktop_notification(page, address, state, binding, (*opened)->id));
        }
        (void)handle.window("main");
      }
      ++finished;
    });
    // The main thread runs the posted window work meanwhile.
    while (finished < static_cast<int>(threads.size())) g_main_context_iteration(nullptr, FALSE);
    // Joining any earlier would stop the loop above, and with it the window work the threads have
    // posted. By now each thread has counted itself finished.
    for (auto& thread : threads) thread.join();
    // Runs what was posted last, before the store is examined.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    auto store = state.store().lock();
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->queue().size(), static_cast<std::size_t>(kRecords));
    for (int b = 0; b < kBindings; ++b) {
      // However the clicks fell, a binding may have no more than one record awaiting its
      // acknowledgement.
      int flagged = 0;
      (*store)->for_each_of_binding("b" + std::to_string(b),
                                    [&](const Notification& n) { flagged += n.awaiting_ack; });
      EXPECT_LE(flagged, 1) << "binding b" << b;
    }
    // Without this, run() would not return and the test would hang.
    handle.exit(0);
  });
  ASSERT_TRUE(code);
}

}  // namespace
}  // namespace quorvin::desktop_notifications
