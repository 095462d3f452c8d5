// The notification service against a real notification server on the private session bus of
// the test. The server hands out ids from 1001 on, far from the application's own small ids, so
// a service that confuses the two is caught.

#include "shell/desktop/notification_service.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/desktop/session_bus.hpp"
#include "support/notification_server.hpp"

namespace quorvin::shell {
namespace {

using namespace std::chrono_literals;
using Server = quorvin::testing::NotificationServer;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, std::string>;
using Action = std::pair<std::string, std::uint32_t>;

const NotificationIdentity kIdentity{"Example", "org.example.App", "Open", "org.example.App",
                                     "file:///usr/share/icons/org.example.App.png"};

// Spins the default main context until `done` holds or the time is up. The ticking timer wakes
// the context for conditions that other threads change.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Runs what the default main context has ready, e.g. results that were queued but must not be.
void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::unique_ptr<NotificationService> start(std::chrono::milliseconds timeout = 3s,
                                           NotificationIdentity identity = kIdentity) {
  // The bus as the application lends it: open for as long as the test process runs.
  static const auto bus = connect_session_bus();
  auto service = NotificationService::start(
      bus ? SessionBus(bus->get()) : std::unexpected(bus.error()), std::move(identity), timeout);
  EXPECT_TRUE(service) << service.error();
  return service ? std::move(*service) : nullptr;
}

// What `done` of one show() saw.
struct Outcome {
  int runs = 0;
  std::optional<Result> result;
  std::thread::id thread;
};

NotificationService::Shown record(const std::shared_ptr<Outcome>& outcome) {
  return [outcome](Result result) {
    ++outcome->runs;
    outcome->result = std::move(result);
    outcome->thread = std::this_thread::get_id();
  };
}

// Shows a notification and waits for its result, which must come once, on this thread.
Result show(NotificationService& service, std::uint32_t id, const std::string& title) {
  auto outcome = std::make_shared<Outcome>();
  service.show({id, title}, record(outcome));
  EXPECT_TRUE(spin_until([&] { return outcome->runs > 0; })) << "no result for " << title;
  drain_main_context();
  EXPECT_EQ(outcome->runs, 1);
  EXPECT_EQ(outcome->thread, std::this_thread::get_id());
  return outcome->result.value_or(std::unexpected(std::string("no result")));
}

// The actions the handler received, and on which threads.
class Clicks {
 public:
  explicit Clicks(NotificationService& service) {
    service.set_action_handler([this](const NotificationAction& action) {
      const std::lock_guard lock(mutex_);
      actions_.emplace_back(action.action, action.id);
      tokens_.push_back(action.activation_token);
      threads_.push_back(std::this_thread::get_id());
    });
  }

  // Waits until `count` actions arrived and returns all of them.
  std::vector<Action> wait_for(std::size_t count) {
    spin_until([&] {
      const std::lock_guard lock(mutex_);
      return actions_.size() >= count;
    });
    const std::lock_guard lock(mutex_);
    return actions_;
  }

  std::vector<std::thread::id> threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

  std::vector<std::string> tokens() {
    const std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  std::mutex mutex_;
  std::vector<Action> actions_;
  std::vector<std::string> tokens_;
  std::vector<std::thread::id> threads_;
};

TEST(NotificationService, NotifyCarriesTheIdentityAndTheTitleAndReplacesNothing) {
  Server server;
  auto service = start();
  ASSERT_TRUE(service);
  EXPECT_TRUE(spin_until([&] { return server.capability_queries() == 1; }));
  EXPECT_TRUE(service->server_offers_actions());

  // The same application id twice: still two notifications, neither replacing anything.
  EXPECT_TRUE(show(*service, 7, "First"));
  EXPECT_TRUE(show(*service, 7, "Second"));
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.app_name, "Example");
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.app_icon, "org.example.App");
    EXPECT_EQ(call.body, "");
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(call.string_hints,
              (std::map<std::string, std::string>{
                  {"desktop-entry", "org.example.App"},
                  {"image-path", "file:///usr/share/icons/org.example.App.png"}}));
    EXPECT_EQ(call.expire_timeout, -1);
  }
  EXPECT_EQ(calls[0].summary, "First");
  EXPECT_EQ(calls[1].summary, "Second");

  auto without_entry = start(3s, {"Example", "", "Open", "", ""});
  ASSERT_TRUE(without_entry);
  EXPECT_TRUE(show(*without_entry, 8, "No entry"));
  EXPECT_EQ(server.calls().back().string_hints, (std::map<std::string, std::string>{}));
}

TEST(NotificationService, ClicksReachTheHandlerWithTheApplicationsIdOnTheMainThread) {
  Server server;
  auto service = start();
  ASSERT_TRUE(service);
  Clicks clicks(*service);
  ASSERT_TRUE(show(*service, 7, "Seven"));  // the server's 1001
  ASSERT_TRUE(show(*service, 9, "Nine"));   // the server's 1002

  server.click(1001);
  server.click(1002, "reply");
  EXPECT_EQ(clicks.wait_for(2), (std::vector<Action>{{"tap", 7}, {"reply", 9}}));
  for (const auto thread : clicks.threads()) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(NotificationService, AClickCarriesTheActivationTokenSentJustBeforeIt) {
  Server server;
  auto service = start();
  ASSERT_TRUE(service);
  Clicks clicks(*service);
  ASSERT_TRUE(show(*service, 7, "First"));   // server id 1001
  ASSERT_TRUE(show(*service, 9, "Second"));  // server id 1002

  server.send_activation_token(1001, "0f3c-token_TIME99");
  server.click(1001);
  server.click(1001);  // the token was spent on the first click
  server.send_activation_token(1001, "for-the-first");
  server.click(1002);  // a token of another notification
  server.send_activation_token(1002, "not a token");
  server.click(1002);
  EXPECT_EQ(clicks.wait_for(4),
            (std::vector<Action>{{"tap", 7}, {"tap", 7}, {"tap", 9}, {"tap", 9}}));
  EXPECT_EQ(clicks.tokens(), (std::vector<std::string>{"0f3c-token_TIME99", "", "", ""}));
}

TEST(NotificationService, SignalsFromOthersOrForNotificationsNotShownReachNothing) {
  const struct {
    const char* name;
    std::function<void(Server&)> emit;
  } cases[] = {
      {"an id the server never gave", [](Server& server) { server.click(4242); }},
      {"the application's id as a server id", [](Server& server) { server.click(7); }},
      {"a closed notification",
       [](Server& server) {
         server.close(1001);
         server.click(1001);
       }},
      {"a connection that does not own the name", [](Server&) { Server::click_as_stranger(1001); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    auto service = start();
    ASSERT_TRUE(service);
    Clicks clicks(*service);
    ASSERT_TRUE(show(*service, 7, "Target"));  // 1001
    ASSERT_TRUE(show(*service, 9, "Marker"));  // 1002

    c.emit(server);
    // A click that must arrive, after the one that must not.
    server.click(1002, "marker");
    EXPECT_EQ(clicks.wait_for(1), (std::vector<Action>{{"marker", 9}}));
  }
}

TEST(NotificationService, OnlyTheLatestNotificationsStayClickableWhenTheServerNeverClosesThem) {
  Server server;
  auto service = start();
  ASSERT_TRUE(service);
  Clicks clicks(*service);
  // One more than the service keeps: application id n becomes the server's 1001 + n.
  constexpr std::uint32_t kShown = 257;
  auto answered = std::make_shared<int>(0);
  for (std::uint32_t id = 0; id < kShown; ++id) {
    service->show({id, "Many"}, [answered](Result result) { *answered += result ? 1 : 0; });
  }
  ASSERT_TRUE(spin_until([&] { return *answered == static_cast<int>(kShown); }));

  server.click(1001);  // the oldest, forgotten
  server.click(1002);
  EXPECT_EQ(clicks.wait_for(1), (std::vector<Action>{{"tap", 1}}));
}

TEST(NotificationService, ANewServerInheritsNothingOfTheFormerOne) {
  auto service = start();
  ASSERT_TRUE(service);
  Clicks clicks(*service);
  {
    Server former;
    ASSERT_TRUE(show(*service, 7, "Former"));  // the former server's 1001
  }
  Server current(Server::Options{.first_id = 2001});
  ASSERT_TRUE(show(*service, 11, "Current"));  // 2001
  // Asked again for the new owner.
  EXPECT_TRUE(spin_until([&] { return current.capability_queries() == 1; }));

  current.click(1001);
  current.click(2001);
  EXPECT_EQ(clicks.wait_for(1), (std::vector<Action>{{"tap", 11}}));
}

TEST(NotificationService, AServerWithoutActionsGetsNoneAndStillShowsTheNotification) {
  Server server(Server::Options{.actions = false});
  auto service = start();
  ASSERT_TRUE(service);
  ASSERT_TRUE(spin_until([&] { return !service->server_offers_actions(); }));
  EXPECT_TRUE(show(*service, 7, "Plain"));
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls()[0].actions, std::vector<std::string>{});
}

TEST(NotificationService, NotifyThatCannotSucceedReportsAnError) {
  enum class Setup { RefusingServer, NoServer, NoBus };
  for (const auto setup : {Setup::RefusingServer, Setup::NoServer, Setup::NoBus}) {
    SCOPED_TRACE(static_cast<int>(setup));
    std::optional<Server> server;
    if (setup == Setup::RefusingServer) server.emplace(Server::Options{.mode = Server::Mode::Fail});
    std::unique_ptr<NotificationService> service;
    if (setup == Setup::NoBus) {
      const std::string bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
      g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", TRUE);
      service = start();  // no bus is not an error of start()
      g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), TRUE);
    } else {
      service = start();
    }
    ASSERT_TRUE(service);
    const auto shown = show(*service, 7, "Lost");
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error(), "");
  }
}

TEST(NotificationService, AnUnansweredNotifyFailsAfterTheReplyTimeoutWithoutBlocking) {
  Server server(Server::Options{.mode = Server::Mode::Silent});
  // A reply timeout long enough that a show() waiting for it cannot be mistaken for a slow one.
  auto service = start(2s);
  ASSERT_TRUE(service);
  auto outcome = std::make_shared<Outcome>();
  const auto begin = Clock::now();
  service->show({7, "Unanswered"}, record(outcome));
  EXPECT_LT(Clock::now() - begin, 1s) << "show() waited for the server";
  // The spin's own limit stays well below D-Bus's 25 s default.
  ASSERT_TRUE(spin_until([&] { return outcome->runs > 0; }));
  EXPECT_GE(Clock::now() - begin, 1800ms);
  EXPECT_FALSE(*outcome->result);

  // A server that answers again is used again.
  server.set_mode(Server::Mode::Answer);
  EXPECT_TRUE(show(*service, 8, "Answered"));
}

// Ended at once, not at the reply timeout, and without touching the service that has gone
// (which the asan build would catch).
TEST(NotificationService, DestroyingTheServiceEndsEachPendingResultOnce) {
  // A call the server holds: it ends as an error.
  {
    Server server(Server::Options{.mode = Server::Mode::Silent});
    auto service = start(30s);
    ASSERT_TRUE(service);
    auto outcome = std::make_shared<Outcome>();
    service->show({7, "Held"}, record(outcome));
    ASSERT_TRUE(spin_until([&] { return server.calls().size() == 1; }));
    EXPECT_EQ(outcome->runs, 0);
    service.reset();
    ASSERT_TRUE(spin_until([&] { return outcome->runs > 0; }, 5s));
    drain_main_context();
    EXPECT_EQ(outcome->runs, 1);
    EXPECT_FALSE(*outcome->result);
  }
  // Calls at every stage: just sent, in flight, answered but not yet delivered.
  {
    Server server;
    auto service = start();
    ASSERT_TRUE(service);
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (std::uint32_t id = 0; id < 20; ++id) {
      outcomes.push_back(std::make_shared<Outcome>());
      service->show({id, "Hurried"}, record(outcomes.back()));
      if (id == 10) spin_until([&] { return server.calls().size() >= 5; });
    }
    service.reset();
    spin_until([&] { return std::ranges::all_of(outcomes, [](auto& o) { return o->runs > 0; }); });
    drain_main_context();
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome->runs, 1);
  }
}

}  // namespace
}  // namespace quorvin::shell
