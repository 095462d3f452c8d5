// Desktop notifications end to end: the dashboard in the main window raises them through its
// command while the window is not focused; a click on one brings the window forward and the page
// reads and acknowledges it. The notification server is a real peer on the test's session bus.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "support/app_harness.hpp"
#include "support/focus_decoy.hpp"
#include "support/local_service.hpp"
#include "support/notification_server.hpp"

namespace quorvin::testing {
namespace {

using desktop_notifications::DesktopNotifications;
using nlohmann::json;

constexpr char kCouldNotShow[] = "Could not show desktop notification";

json show(shell::Window& window, const std::string& binding, const std::string& message,
          const std::string& path = "/messages") {
  return invoke_command(window, "show_desktop_notification",
                        {{"binding", binding}, {"messageId", message}, {"path", path}});
}

json read(shell::Window& window, const std::string& binding) {
  return invoke_command(window, "read_desktop_notification", {{"binding", binding}});
}

json ack(shell::Window& window, const std::string& binding, int id) {
  return invoke_command(window, "ack_desktop_notification", {{"binding", binding}, {"id", id}});
}

const json kDone = {{"value", nullptr}};

class Notifications : public ::testing::Test {
 protected:
  // The dashboard, with a listener that counts the shell's click events.
  void open_dashboard(shell::Window& main) {
    ASSERT_TRUE(open_counting_events(main, dashboard_, "quorvin:desktop-notification", "clicks"));
  }

  // Runs `body` with the main window on the dashboard and another window focused, on the
  // test's clock.
  void run_unfocused(
      const std::function<void(shell::AppHandle, shell::Window&, FocusDecoy&)>& body) {
    run_application(
        [&](shell::AppHandle app) {
          auto main = app.window("main");
          ASSERT_NO_FATAL_FAILURE(open_dashboard(*main));
          FocusDecoy decoy;
          ASSERT_TRUE(decoy.take_focus(*main));
          body(app, *main, decoy);
        },
        {}, clock_.clock());
  }

  static int clicks(shell::Window& main) { return evaluate(main, "window.clicks").get<int>(); }

  // The server id of the n-th notification shown.
  std::uint32_t shown(std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return server_.calls().size() > n; }));
    const auto calls = server_.calls();
    return calls.size() > n ? calls[n].assigned_id : 0;
  }

  static json awaiting(shell::AppHandle app) {
    auto store = app.state<DesktopNotifications>().store().lock();
    json flagged = json::array();
    for (const auto& record : (*store)->queue()) {
      if (record.awaiting_ack) flagged.push_back(record.id);
    }
    return flagged;
  }

  LocalService service_{{"--status", "503"}};
  NotificationServer server_;
  base::ManualClock clock_;
  const std::string dashboard_{config::kDashboardUrl};
};

TEST_F(Notifications, ShownOnlyWhileUnfocusedAndOncePerMessage) {
  run_application(
      [&](shell::AppHandle app) {
        auto main = app.window("main");
        ASSERT_NO_FATAL_FAILURE(open_dashboard(*main));
        main->set_focus();
        ASSERT_TRUE(wait_until([&] { return main->is_focused(); }));
        EXPECT_EQ(show(*main, "chat", "m1"), kDone);
        settle(200ms);
        EXPECT_TRUE(server_.calls().empty());
        EXPECT_TRUE((*app.state<DesktopNotifications>().store().lock())->queue().empty());

        FocusDecoy decoy;
        ASSERT_TRUE(decoy.take_focus(*main));
        EXPECT_EQ(show(*main, "chat", "m1"), kDone);
        ASSERT_EQ(server_.calls().size(), 1u) << "answered only once the server has";
        const auto notification = server_.calls()[0];
        EXPECT_EQ(notification.app_name, "Quorvin");
        EXPECT_EQ(notification.summary, "Quorvin");
        EXPECT_EQ(notification.body, "");
        EXPECT_EQ(notification.replaces_id, 0u);
        EXPECT_EQ(notification.actions, (std::vector<std::string>{"default", "Open"}));
        EXPECT_EQ(notification.string_hints.at("desktop-entry"), "cz.quorvin.app");
        EXPECT_EQ(notification.app_icon, "cz.quorvin.app");

        // The same message again shows nothing; another binding's message of that id does.
        EXPECT_EQ(show(*main, "chat", "m1"), kDone);
        EXPECT_EQ(server_.calls().size(), 1u);
        EXPECT_EQ(show(*main, "other", "m1", "/rooms/r-1"), kDone);
        EXPECT_EQ(server_.calls().size(), 2u);

        // The page's own web notifications never reach the desktop.
        EXPECT_EQ(evaluate_async(*main, R"(
          const asked = await Notification.requestPermission();
          try { new Notification('from the page'); } catch (e) {}
          return [asked, Notification.permission];)"),
                  json::array({"denied", "denied"}));
        settle(200ms);
        EXPECT_EQ(server_.calls().size(), 2u);
      },
      {}, clock_.clock());
}

TEST_F(Notifications, AClickRaisesTheWindowAndThePageReadsItUntilAcknowledged) {
  run_unfocused([&](shell::AppHandle app, shell::Window& main, FocusDecoy&) {
    EXPECT_EQ(read(main, "chat"), kDone);
    EXPECT_EQ(show(main, "chat", "m1", "/messages?with=alice"), kDone);
    EXPECT_EQ(show(main, "chat", "m2", "/rooms/general"), kDone);

    server_.click(shown(0));
    ASSERT_TRUE(wait_until([&] { return clicks(main) == 1; }));
    EXPECT_TRUE(wait_until([&] { return main.is_focused(); }));
    const json first = {{"value", {{"id", 1}, {"path", "/messages?with=alice"}}}};
    EXPECT_EQ(read(main, "chat"), first);
    EXPECT_EQ(read(main, "chat"), first) << "reading changes nothing";
    EXPECT_EQ(read(main, "other"), kDone);

    // The newer click of one binding leaves only the newer flagged.
    server_.click(shown(1));
    ASSERT_TRUE(wait_until([&] { return clicks(main) == 2; }));
    EXPECT_EQ(awaiting(app), json::array({2}));
    const json second = {{"value", {{"id", 2}, {"path", "/rooms/general"}}}};
    EXPECT_EQ(read(main, "chat"), second);

    // Acknowledged under another binding: nothing changes; under its own: it is done.
    EXPECT_EQ(ack(main, "other", 2), kDone);
    EXPECT_EQ(read(main, "chat"), second);
    EXPECT_EQ(ack(main, "chat", 2), kDone);
    EXPECT_EQ(read(main, "chat"), kDone);
    settle(200ms);
    EXPECT_EQ(clicks(main), 2) << "one event per click";
  });
}

TEST_F(Notifications, LateClicksAndClicksAwayFromTheDashboardShowNothing) {
  run_unfocused([&](shell::AppHandle app, shell::Window& main, FocusDecoy& decoy) {
    EXPECT_EQ(show(main, "chat", "old"), kDone);
    clock_.advance(std::chrono::seconds(900));
    EXPECT_EQ(show(main, "chat", "new"), kDone);

    // 15 minutes on, the first has expired: its click does nothing.
    server_.click(shown(0));
    settle(300ms);
    EXPECT_EQ(clicks(main), 0);
    EXPECT_FALSE(main.is_focused());
    EXPECT_EQ(awaiting(app), json::array());

    // Away from the dashboard a click is kept for later but raises nothing.
    main.navigate(startup_url());
    ASSERT_TRUE(wait_for_url(main, startup_url()));
    ASSERT_TRUE(decoy.take_focus(main));
    server_.click(shown(1));
    ASSERT_TRUE(wait_until([&] { return awaiting(app) == json::array({2}); }));
    settle(300ms);
    EXPECT_FALSE(main.is_focused());
    ASSERT_NO_FATAL_FAILURE(open_dashboard(main));
    EXPECT_EQ(read(main, "chat"), (json{{"value", {{"id", 2}, {"path", "/messages"}}}}));

    // Clicks from a connection that does not own the server name, or for ids never shown.
    server_.click(shown(1) + 40);
    NotificationServer::click_as_stranger(shown(1));
    settle(300ms);
    EXPECT_EQ(clicks(main), 0);
  });
}

// A server that fails or never answers: the page learns within a bounded time and the window
// keeps working meanwhile; the record stays, so a retry counts as a duplicate.
TEST_F(Notifications, AServerThatFailsOrIsSilentIsReportedInBoundedTime) {
  run_unfocused([&](shell::AppHandle, shell::Window& main, FocusDecoy&) {
    server_.set_mode(NotificationServer::Mode::Fail);
    EXPECT_EQ(show(main, "chat", "m1"), (json{{"error", kCouldNotShow}}));
    EXPECT_EQ(show(main, "chat", "m1"), kDone);

    server_.set_mode(NotificationServer::Mode::Silent);
    main.eval(
        "window.slow = null; window.__QUORVIN_IPC__.invoke('show_desktop_notification', "
        "{ binding: 'chat', messageId: 'm2', path: '/messages' }).then("
        "() => { window.slow = 'resolved'; }, (e) => { window.slow = e; });");
    const auto started = std::chrono::steady_clock::now();
    // Other commands are answered while the server keeps the first waiting.
    EXPECT_EQ(read(main, "chat"), kDone);
    EXPECT_TRUE(evaluate(main, "window.slow").is_null());
    ASSERT_TRUE(wait_until([&] { return !evaluate(main, "window.slow").is_null(); }, 10s));
    EXPECT_EQ(evaluate(main, "window.slow"), kCouldNotShow);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  });
}

// Starts `count` shows of distinct messages at once; each answer lands in window.answers as the
// index of the show or its error.
void start_burst(shell::Window& main, int count) {
  evaluate(main, "window.answers = []; for (let i = 0; i < " + std::to_string(count) +
                     "; i++) window.__QUORVIN_IPC__.invoke('show_desktop_notification', "
                     "{ binding: 'chat', messageId: 'm' + i, path: '/messages' })"
                     ".then(() => answers.push(i), (e) => answers.push(String(e))); true");
}

json answers(shell::Window& main) {
  return evaluate(main, "window.answers");
}

json indices(int from, int to) {
  json list = json::array();
  for (int i = from; i < to; ++i) list.push_back(i);
  return list;
}

// A burst beyond the per-second bound waits its turn instead of being refused: shown in order,
// at the bound on the test's clock, each call answered once its notification is shown. A page
// still puts no more than the bound on the desktop within a second.
TEST_F(Notifications, ABurstIsPacedInOrderAtTheBound) {
  run_unfocused([&](shell::AppHandle app, shell::Window& main, FocusDecoy&) {
    start_burst(main, 10);
    for (const int shown : {4, 8, 10}) {
      ASSERT_TRUE(wait_until([&] { return answers(main) == indices(0, shown); })) << answers(main);
      settle(300ms);  // and no more before the clock moves
      EXPECT_EQ(server_.calls().size(), static_cast<std::size_t>(shown));
      EXPECT_EQ(answers(main), indices(0, shown));
      clock_.advance(1s);
    }
    auto store = app.state<DesktopNotifications>().store().lock();
    std::vector<std::string> order;
    for (const auto& record : (*store)->queue()) order.push_back(record.message_id);
    EXPECT_EQ(order, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8",
                                               "m9"}));
  });
}

// No more wait than the store holds: beyond that a show is refused at once, unstored, as before.
// A waiting show whose window has the focus by its turn ends as a focused show does.
TEST_F(Notifications, WaitingShowsAreBoundedAndEndWithTheFocus) {
  run_unfocused([&](shell::AppHandle app, shell::Window& main, FocusDecoy&) {
    const int burst = static_cast<int>(desktop_notifications::kMaxNotifications) + 6;
    start_burst(main, burst);
    ASSERT_TRUE(wait_until([&] { return answers(main).size() == 10; })) << answers(main);
    std::multiset<std::string> answered;
    for (const auto& answer : answers(main)) answered.insert(answer.dump());
    std::multiset<std::string> expected{"0", "1", "2", "3"};
    for (int i = 0; i < 6; ++i) expected.insert(json(kCouldNotShow).dump());
    EXPECT_EQ(answered, expected) << "the shown four and the six beyond the store";

    main.set_focus();
    ASSERT_TRUE(wait_until([&] { return main.is_focused(); }));
    clock_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return answers(main).size() == static_cast<std::size_t>(burst); }))
        << answers(main);
    settle(300ms);
    EXPECT_EQ(server_.calls().size(), 4u) << "nothing shown once the window has the focus";
    EXPECT_EQ((*app.state<DesktopNotifications>().store().lock())->queue().size(), 4u);
  });
}

// On the real clock: ten at once are all on the desktop within a few seconds.
TEST_F(Notifications, TenAtOnceAreAllShownWithinAFewSeconds) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_dashboard(*main));
    FocusDecoy decoy;
    ASSERT_TRUE(decoy.take_focus(*main));
    start_burst(*main, 10);
    EXPECT_TRUE(wait_until([&] { return answers(*main) == indices(0, 10); }, 5s)) << answers(*main);
    EXPECT_EQ(server_.calls().size(), 10u);
  });
}

TEST(NotificationsWithoutServer, ShowingFailsAndTheWindowGoesOn) {
  LocalService service{{"--status", "503"}};
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    main->navigate(config::kDashboardUrl);
    ASSERT_TRUE(wait_for_url(*main, std::string(config::kDashboardUrl)));
    FocusDecoy decoy;
    ASSERT_TRUE(decoy.take_focus(*main));
    EXPECT_EQ(show(*main, "chat", "m1"), (json{{"error", kCouldNotShow}}));
    EXPECT_EQ(read(*main, "chat"), kDone);
  });
}

}  // namespace
}  // namespace quorvin::testing
