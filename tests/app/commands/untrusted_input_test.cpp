// Whatever a page sends, the route from the bridge's message to a command answers exactly once,
// with a text from the fixed set, and never throws.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "oauth/pending_deep_links.hpp"
#include "shell/core/app_core.hpp"
#include "shell/core/route.hpp"
#include "support/fake_window.hpp"

namespace quorvin {
namespace {

using nlohmann::json;

// Random JSON of bounded depth, biased towards the keys and kinds the commands read.
json random_value(std::mt19937& rng, int depth) {
  const char* const keys[] = {"url", "state", "binding", "messageId", "path", "id", "x", ""};
  // Depth 0 draws from 0 to 6, which are all scalars, and that ends the recursion. Above it, 7
  // gives an array and 8 falls to the default branch, an object.
  switch (std::uniform_int_distribution<int>(0, depth > 0 ? 8 : 6)(rng)) {
    case 0:
      return nullptr;
    case 1:
      return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2:
      return std::uniform_int_distribution<std::int64_t>(INT64_MIN, INT64_MAX)(rng);
    case 3:
      return std::uniform_int_distribution<std::uint64_t>(0, UINT64_MAX)(rng);
    case 4:
      return std::uniform_real_distribution<double>(-1e30, 1e30)(rng);
    case 5:
      // A draw from the 64-bit span fits 32 bits about once in 4.3 billion, so ids in the accepted
      // range need a case of their own.
      return std::uniform_int_distribution<int>(INT32_MIN, INT32_MAX)(rng);
    case 6:
      return std::string(std::uniform_int_distribution<int>(0, 40)(rng), 'a');
    case 7: {
      json array = json::array();
      for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) {
        array.push_back(random_value(rng, depth - 1));
      }
      return array;
    }
    default: {
      json object = json::object();
      for (int i = std::uniform_int_distribution<int>(0, 6)(rng); i > 0; --i) {
        // The upper bound 7 must stay the last index of keys. A key drawn twice overwrites its
        // earlier value, so the object can end up smaller than the count drawn.
        object[keys[std::uniform_int_distribution<int>(0, 7)(rng)]] = random_value(rng, depth - 1);
      }
      return object;
    }
  }
}

// The tail of an "invalid args" text is left unchecked because it can quote the page's own value.
// "state not managed" is not in the set, so both states must be managed before the rounds start.
bool in_fixed_set(const std::string& command, const std::string& text) {
  const std::string own[] = {"Native OAuth is unavailable in this window",
                             "Invalid native sign-in URL",
                             "Native sign-in callbacks are unavailable",
                             "Could not open the system browser",
                             "Invalid native sign-in state",
                             "Invalid desktop notification",
                             "Notification queue unavailable",
                             "Could not show desktop notification"};
  for (const auto& t : own) {
    if (text == t) return true;
  }
  if (text == "(success)") return true;
  return text == "Command " + command + " not allowed by ACL" ||
         (text.starts_with("invalid args `") &&
          text.find("` for command `" + command + "`: ") != std::string::npos);
}

TEST(UntrustedInput, EveryMessageGetsOneAnswerFromTheFixedSet) {
  shell::ResolvedPermissions tables;
  for (const auto name : kCommandNames) {
    tables.allowed[std::string(name)] = {
        shell::Grant{"https://app.example", {"main"}, {}, std::nullopt}};
  }
  const auto access = shell::AccessControl::compile(tables, "quorvin://localhost");
  ASSERT_TRUE(access);
  auto core = std::make_shared<shell::AppCore>();
  core->states = std::make_unique<shell::ManagedState>();
  core->states->manage(oauth::PendingDeepLinks{});
  core->states->manage(desktop_notifications::DesktopNotifications{});
  const shell::CommandDispatcher dispatcher = dispatch_command;
  const auto window = std::make_shared<testing::FakeWindow>();

  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distributions may give other values under another one.
  std::mt19937 rng(20261218);
  std::vector<std::string> commands(kCommandNames.begin(), kCommandNames.end());
  commands.insert(commands.end(), {"", "unknown", "plugin:opener|open_url"});
  // The core, its states and the window are shared by all rounds, so a command can meet whatever
  // earlier rounds left behind.
  for (int round = 0; round < 20000; ++round) {
    const auto& command = commands[rng() % commands.size()];
    // args can be any JSON value, not just an object, so commands also meet null, numbers and
    // arrays in its place.
    const json message = {{"command", command}, {"args", random_value(rng, 4)}};
    const char* url = rng() % 4 == 0 ? "quorvin://localhost/index.html" : "https://app.example/";
    int answers = 0;
    std::string text;
    shell::route_message(
        message.dump(), *access, dispatcher,
        shell::CallSite{shell::AppHandle(core), window, shell::Caller{"main", "main", url}},
        [&](shell::CommandResult result) {
          ++answers;
          text = result ? std::string("(success)") : result.error();
        });
    // The answer has to arrive before route_message returns, since the callback writes to locals
    // of this round. A wrong count stops the test, because text would then hold nothing or just
    // the last of several answers.
    ASSERT_EQ(answers, 1) << message;
    EXPECT_TRUE(in_fixed_set(command, text)) << message << " -> " << text;
  }
}

}  // namespace
}  // namespace quorvin
