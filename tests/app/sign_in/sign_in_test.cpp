// Native sign-in end to end: the dashboard starts a sign-in in the default browser (a desktop
// entry that records what it is given), and callback links arrive from second processes of the
// real program and from the desktop's batches; the page reads them by their state.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "oauth/commands.hpp"
#include "shell/desktop/deep_link.hpp"
#include "support/app_harness.hpp"
#include "support/focus_decoy.hpp"
#include "support/local_service.hpp"
#include "support/recording_browser.hpp"
#include "support/x_input.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;

const std::string kCode(43, 'c');
const std::string kChallenge(43, 'h');

// A 22-character state that differs for each `n`.
std::string state(int n) {
  std::string text = "state_" + std::to_string(n);
  return text + std::string(22 - text.size(), 'x');
}

std::string callback(const std::string& for_state) {
  return "cz.quorvin.app://auth?state=" + for_state + "&code=" + kCode;
}

// A batch of links as the deep-link service hands them on.
std::vector<url::Url> batch(const std::vector<std::string>& texts) {
  std::vector<url::Url> parsed;
  for (const auto& text : texts) parsed.push_back(*url::parse(text));
  return parsed;
}

json read_callback(shell::Window& window, const std::string& for_state) {
  return invoke_command(window, "read_native_oauth_callback", {{"state", for_state}});
}

json error(std::string_view text) {
  return {{"error", text}};
}

// Runs the real program with `args` and returns its exit status; the main loop keeps running
// meanwhile, so this process can answer its hand-over.
int run_second_process(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(QUORVIN_EXECUTABLE)};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  EXPECT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                            nullptr, &pid, nullptr));
  int status = -1;
  g_child_watch_add(
      pid, [](GPid, gint wait_status, gpointer out) { *static_cast<int*>(out) = wait_status; },
      &status);
  EXPECT_TRUE(wait_until([&] { return status != -1; }, 20s));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SignIn : public ::testing::Test {
 protected:
  void open_dashboard(shell::Window& main) {
    ASSERT_TRUE(open_counting_events(main, dashboard_, "quorvin:native-oauth-callback", "events"));
  }
  static int events(shell::Window& main) { return evaluate(main, "window.events").get<int>(); }
  static std::size_t stored(shell::AppHandle app) {
    return (*app.state<oauth::PendingDeepLinks>().callbacks().lock())->entries().size();
  }

  const std::filesystem::path record_ = install_recording_browser();
  LocalService service_{{"--status", "503"}};
  const std::string dashboard_{config::kDashboardUrl};
  const std::string bridge_ = std::string(config::kServiceOrigin) + "/en/auth/native-bridge";
};

TEST_F(SignIn, OnlyTheDashboardMayUseTheCommands) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, startup_url()));
    const json args = {
        {"url", bridge_ + "?challenge=" + kChallenge + "&provider=google&state=" + state(1)}};
    // The bridge refuses the startup page before the commands run; the commands' own gate
    // refuses it too.
    EXPECT_EQ(invoke_command(*main, "open_native_oauth", args),
              error("Command open_native_oauth not allowed by ACL"));
    auto& pending = app.state<oauth::PendingDeepLinks>();
    const auto page = url::parse(main->url());
    EXPECT_EQ(oauth::check_auth_webview(*main, page),
              std::unexpected(std::string(oauth::kUnavailableInWindow)));
    EXPECT_EQ(oauth::read_native_oauth_callback(state(1), *main, page, pending),
              std::unexpected(std::string(oauth::kUnavailableInWindow)));
    std::optional<shell::CommandResult> answer;
    oauth::open_native_oauth(args["url"], *main, page, pending,
                             shell::Responder("open_native_oauth", [&](shell::CommandResult r) {
                               answer = std::move(r);
                             }));
    EXPECT_EQ(answer,
              shell::CommandResult(std::unexpected(std::string(oauth::kUnavailableInWindow))));
    EXPECT_FALSE((*app.state<oauth::PendingDeepLinks>().callbacks().lock())->expected());
    settle(300ms);
    EXPECT_EQ(read_record(record_), "");
  });
}

TEST_F(SignIn, ALaunchOpensTheBridgeInTheBrowserAndExpectsItsState) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_dashboard(*main));
    EXPECT_EQ(read_callback(*main, "short"), error(oauth::kInvalidState));
    EXPECT_EQ(invoke_command(*main, "open_native_oauth",
                             {{"url", "https://example.com/en/auth/native-bridge"}}),
              error(oauth::kInvalidUrl));

    // A callback of another sign-in, taken while nothing was expected.
    oauth::push_callbacks(app, batch({callback(state(2))}));
    ASSERT_EQ(stored(app), 1u);

    // Written with an upper-case host: the browser gets the address as the URL parser writes it.
    std::string given = bridge_ + "?provider=google&state=" + state(1) + "&challenge=" + kChallenge;
    given.replace(given.find("localhost"), 9, "LOCALHOST");
    EXPECT_EQ(invoke_command(*main, "open_native_oauth", {{"url", given}}),
              (json{{"value", nullptr}}));
    const std::string opened =
        bridge_ + "?provider=google&state=" + state(1) + "&challenge=" + kChallenge;
    EXPECT_TRUE(wait_until([&] { return read_record(record_) == opened + "\n"; }))
        << read_record(record_);

    // The earlier callback is gone, and only this sign-in's state is taken in now.
    EXPECT_EQ(stored(app), 0u);
    oauth::push_callbacks(app, batch({callback(state(2))}));
    EXPECT_EQ(stored(app), 0u);
    oauth::push_callbacks(app, batch({callback(state(1))}));
    EXPECT_EQ(read_callback(*main, state(1)), (json{{"value", callback(state(1))}}));
    EXPECT_EQ(read_callback(*main, state(1)), (json{{"value", callback(state(1))}}));
    EXPECT_EQ(read_callback(*main, state(2)), (json{{"value", nullptr}}));
    EXPECT_TRUE(wait_until([&] { return events(*main) == 2; })) << "one per stored batch";
  });
}

// A page that starts sign-ins by itself gets the browser a couple of times, not once per call; the
// refused calls get the command's error, and the user's own input admits a launch again.
TEST_F(SignIn, LaunchesWithoutUserInputAreBounded) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_dashboard(*main));
    json addresses = json::array();
    for (int i = 0; i < 20; ++i) {
      addresses.push_back(bridge_ + "?challenge=" + kChallenge +
                          "&provider=google&state=" + state(i));
    }
    const auto lines = [&] {
      const std::string record = read_record(record_);
      return std::count(record.begin(), record.end(), '\n');
    };
    const auto before = lines();  // the record is the process's: earlier tests' launches too
    const auto launches = [&] { return lines() - before; };
    const json answers = evaluate_async(*main, "return await Promise.all(" + addresses.dump() +
                                                   ".map((url) => window.__QUORVIN_IPC__.invoke("
                                                   "'open_native_oauth', { url }).then(() => "
                                                   "'opened', String)));");
    ASSERT_TRUE(answers.is_array()) << answers;
    json expected = json::array();
    for (int i = 0; i < 20; ++i) {
      expected.push_back(i < oauth::kLaunchesPerInput ? "opened" : oauth::kCouldNotOpenBrowser);
    }
    EXPECT_EQ(answers, expected);
    EXPECT_TRUE(wait_until([&] { return launches() == oauth::kLaunchesPerInput; }));
    // The refused ones left the expected sign-in as the last admitted one set it.
    EXPECT_EQ((*app.state<oauth::PendingDeepLinks>().callbacks().lock())->expected()->state,
              state(oauth::kLaunchesPerInput - 1));

    ASSERT_EQ(evaluate(*main,
                       "document.body.insertAdjacentHTML('beforeend', '<button id=go "
                       "style=\"position:fixed;left:0;top:0;width:300px;height:200px\">"
                       "</button>'); true"),
              json(true));
    ASSERT_TRUE(click_element(*main, "go"));
    EXPECT_EQ(invoke_command(*main, "open_native_oauth", {{"url", addresses[19]}}),
              (json{{"value", nullptr}}));
    EXPECT_TRUE(wait_until([&] { return launches() == oauth::kLaunchesPerInput + 1; }));
  });
}

TEST_F(SignIn, SecondProcessesHandTheirLinksOver) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_dashboard(*main));
    FocusDecoy decoy;
    ASSERT_TRUE(decoy.take_focus(*main));

    // A link alone: stored, the window comes forward, the page is told once.
    EXPECT_EQ(run_second_process({callback(state(1))}), 0);
    EXPECT_TRUE(wait_until([&] { return events(*main) == 1; }));
    EXPECT_TRUE(wait_until([&] { return main->is_focused(); }));
    EXPECT_EQ(read_callback(*main, state(1)), (json{{"value", callback(state(1))}}));

    // The same link again stores nothing and tells the page nothing.
    EXPECT_EQ(run_second_process({callback(state(1))}), 0);
    settle(300ms);
    EXPECT_EQ(events(*main), 1);

    // A link with a further argument is no callback; the window still comes forward.
    ASSERT_TRUE(decoy.take_focus(*main));
    EXPECT_EQ(run_second_process({callback(state(3)), "--extra"}), 0);
    EXPECT_TRUE(wait_until([&] { return main->is_focused(); }));
    settle(300ms);
    EXPECT_EQ(events(*main), 1);
    EXPECT_EQ(read_callback(*main, state(3)), (json{{"value", nullptr}}));

    // A batch from one notification: every callback is stored, the page is told once.
    oauth::push_callbacks(app, batch({callback(state(4)), callback(state(5)),
                                      "cz.quorvin.app://auth?state=" + state(6) + "&error=other",
                                      callback(state(6))}));
    EXPECT_TRUE(wait_until([&] { return events(*main) == 2; }));
    EXPECT_EQ(stored(app), 4u);
    settle(200ms);
    EXPECT_EQ(events(*main), 2);
  });
}

// Deep links come from anyone on the desktop: whatever a second process's command line holds is
// handled, and a flood keeps the store at its bound and the window responsive.
TEST_F(SignIn, AnyCommandLineAndAFloodOfLinksAreHandled) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_dashboard(*main));
    auto& links = app.state<shell::DeepLinks>();
    const std::vector<std::vector<std::string>> command_lines = {
        {"quorvin"},
        {"quorvin", ""},
        {"quorvin", "cz.quorvin.app:"},
        {"quorvin", "cz.quorvin.app://"},
        {"quorvin", "CZ.QUORVIN.APP://AUTH?STATE=" + state(1) + "&CODE=" + kCode},
        {"quorvin",
         "cz.quorvin.app://auth?state=" + state(1) + "&code=" + kCode + "&code=" + kCode},
        {"quorvin", "cz.quorvin.app://auth/?state=" + state(1) + "&code=" + kCode},
        {"quorvin", "cz.quorvin.app://auth:1/?state=" + state(1) + "&code=" + kCode},
        {"quorvin", "cz.quorvin.app://u:p@auth?state=" + state(1) + "&code=" + kCode},
        {"quorvin", callback(state(1)) + "#fragment"},
        {"quorvin", std::string(100000, 'a')},
        {"quorvin", "\xff\xfe\x80 invalid utf-8"},
        {"quorvin", std::string("cz.quorvin.app://auth?state=\0", 29)},
    };
    for (const auto& argv : command_lines) links.handle_second_instance(argv);
    settle(200ms);
    EXPECT_EQ(stored(app), 0u);
    EXPECT_EQ(events(*main), 0);

    std::vector<std::string> flood;
    for (int i = 0; i < 5000; ++i) flood.push_back(callback(state(i)));
    oauth::push_callbacks(app, batch(flood));
    for (int i = 0; i < 500; ++i)
      links.handle_second_instance(std::vector<std::string>{"quorvin", callback(state(-i))});
    EXPECT_EQ(stored(app), 8u);
    EXPECT_EQ(evaluate(*main, "1 + 1"), 2);
    EXPECT_EQ(read_callback(*main, state(-499)), (json{{"value", callback(state(-499))}}));
  });
}

}  // namespace
}  // namespace quorvin::testing
