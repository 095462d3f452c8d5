/*
 * Sends commands by name and JSON arguments through dispatch_command and checks whether the name
 * is claimed, which exact error text comes back and which page address the commands judge. The
 * tests go through dispatch(), which builds a new core, window and responder per call, so nothing
 * held in the core carries over from one case to the next. Its Outcome keeps apart whether the
 * name was claimed and what answer had arrived by the time dispatch_command returned. error_of()
 * flattens that answer to a string, and reached_command() reads the string to tell a refusal while
 * taking arguments or states from a reply by the command itself.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "config/config.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "oauth/pending_deep_links.hpp"
#include "shell/core/app_core.hpp"
#include "support/fake_window.hpp"

namespace quorvin {
namespace {

using nlohmann::json;

// handled set with an empty answer means the name was claimed but nothing had been answered when
// the dispatcher returned; error_of() shows that as "(no answer)".
struct Outcome {
  bool handled = false;
  std::optional<shell::CommandResult> answer;
};

// `page` is the calling page's address as the permission check parsed it; the window shows the
// dashboard.
Outcome dispatch(std::string_view command, const json& args, bool with_states = true,
                 std::string_view page = config::kDashboardUrl) {
  auto core = std::make_shared<shell::AppCore>();
  core->states = std::make_unique<shell::ManagedState>();
  // The store object exists either way, and the flag decides just its contents. With false, a
  // command that asks for a state gets the "state not managed" refusal.
  if (with_states) {
    core->states->manage(oauth::PendingDeepLinks{});
    core->states->manage(desktop_notifications::DesktopNotifications{});
  }
  std::optional<shell::CommandResult> answer;  // outlives the call, which may still answer
  // Locals are destroyed in reverse order, so call goes before answer, which the responder's
  // lambda holds by reference. Declaring answer after call would leave that reference dangling
  // during the call's destruction.
  shell::CommandCall call{
      std::string(command),
      args,
      shell::AppHandle(core),
      std::make_shared<testing::FakeWindow>(std::string(config::kDashboardUrl)),
      "main",
      shell::Responder(std::string(command),
                       [&answer](shell::CommandResult result) { answer = std::move(result); }),
      url::parse(page)};
  Outcome outcome;
  outcome.handled = dispatch_command(call);
  // Copied while call is still alive, so an answer sent during its destruction does not show up in
  // the outcome.
  outcome.answer = answer;
  // A call that was not handled is left for the bridge to answer.
  if (!outcome.handled) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion can be used only in a function
    // that returns void.
    EXPECT_FALSE(outcome.answer);
  }
  return outcome;
}

// The text of an answer that is an error, or "" for a success.
std::string error_of(const Outcome& outcome) {
  // A missing answer gets a text of its own so that it cannot pass for a success, which is the
  // empty string.
  if (!outcome.answer) return "(no answer)";
  return outcome.answer->has_value() ? "" : outcome.answer->error();
}

// Searching with rfind from position 0 can match only at the start, so these are prefix tests.
// They are case-sensitive: "Invalid native sign-in state" is a command's own refusal and counts as
// reached, while "invalid args ..." does not. The answer has to be tested separately, since "(no
// answer)" carries neither prefix.
bool reached_command(const Outcome& outcome) {
  const auto error = error_of(outcome);
  return outcome.handled && outcome.answer && error.rfind("invalid args", 0) != 0 &&
         error.rfind("state not managed", 0) != 0;
}

// Empty arguments are enough, because handled reports that the name matched even when the command
// then refuses for a missing key. The near misses differ by case, a trailing space, hyphens or one
// extra letter, and dispatch() also checks that they get no answer.
TEST(Dispatcher, NamesAreComparedByteForByte) {
  for (const auto name : kCommandNames) {
    EXPECT_TRUE(dispatch(name, json::object()).handled) << name;
  }
  for (const char* name : {"", "Open_native_oauth", "open_native_oauth ", "open-native-oauth",
                           "read_desktop_notifications", "plugin:notification|notify"}) {
    EXPECT_FALSE(dispatch(name, json::object()).handled) << name;
  }
}

// Values are not coerced: the string "12" is no number, and null counts as a wrong type rather
// than a missing key. Keys are case-sensitive, so "URL" leaves url missing. Where several
// arguments are absent, the first one taken is named: {"id":1} is refused for binding.
TEST(Dispatcher, ArgumentsThatCannotBeTaken) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"open_native_oauth", "{}",
       "invalid args `url` for command `open_native_oauth`: command open_native_oauth missing "
       "required key url"},
      {"open_native_oauth", R"({"url":5})",
       "invalid args `url` for command `open_native_oauth`: type must be string, but is number"},
      {"open_native_oauth", R"({"url":null})",
       "invalid args `url` for command `open_native_oauth`: type must be string, but is null"},
      {"open_native_oauth", R"({"URL":"https://app.example/"})",
       "invalid args `url` for command `open_native_oauth`: command open_native_oauth missing "
       "required key url"},
      {"read_native_oauth_callback", R"({"state":true})",
       "invalid args `state` for command `read_native_oauth_callback`: type must be string, but "
       "is boolean"},
      {"show_desktop_notification", R"({"messageId":"m","path":"/p"})",
       "invalid args `binding` for command `show_desktop_notification`: command "
       "show_desktop_notification missing required key binding"},
      {"show_desktop_notification", R"({"binding":"b","path":"/p"})",
       "invalid args `messageId` for command `show_desktop_notification`: command "
       "show_desktop_notification missing required key messageId"},
      {"show_desktop_notification", R"({"binding":"b","messageId":"m","path":["/p"]})",
       "invalid args `path` for command `show_desktop_notification`: type must be string, but is "
       "array"},
      {"read_desktop_notification", R"({"binding":{}})",
       "invalid args `binding` for command `read_desktop_notification`: type must be string, but "
       "is object"},
      {"ack_desktop_notification", R"({"id":1})",
       "invalid args `binding` for command `ack_desktop_notification`: command "
       "ack_desktop_notification missing required key binding"},
      {"ack_desktop_notification", R"({"binding":"b"})",
       "invalid args `id` for command `ack_desktop_notification`: command ack_desktop_notification "
       "missing required key id"},
      {"ack_desktop_notification", R"({"binding":"b","id":"12"})",
       "invalid args `id` for command `ack_desktop_notification`: type must be number, but is "
       "string"},
      {"ack_desktop_notification", R"({"binding":"b","id":1.5})",
       "invalid args `id` for command `ack_desktop_notification`: type must be integer, but is "
       "floating-point number 1.5"},
      {"ack_desktop_notification", R"({"binding":"b","id":1e+21})",
       "invalid args `id` for command `ack_desktop_notification`: type must be integer, but is "
       "floating-point number 1e+21"},
      {"ack_desktop_notification", R"({"binding":"b","id":2147483648})",
       "invalid args `id` for command `ack_desktop_notification`: number 2147483648 is out of the "
       "range of a 32-bit signed integer"},
      {"ack_desktop_notification", R"({"binding":"b","id":-2147483649})",
       "invalid args `id` for command `ack_desktop_notification`: number -2147483649 is out of "
       "the range of a 32-bit signed integer"},
      {"ack_desktop_notification", R"({"binding":"b","id":18446744073709551615})",
       "invalid args `id` for command `ack_desktop_notification`: number 18446744073709551615 is "
       "out of the range of a 32-bit signed integer"},
      {"ack_desktop_notification", R"({"binding":"b","id":null})",
       "invalid args `id` for command `ack_desktop_notification`: type must be number, but is "
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Parsing from text lets the JSON library choose the number kind, which the id rows depend on.
    // 2147483648 is an integer one above the 32-bit maximum and fails on range, while 1e+21 is a
    // whole number that parses as floating point and fails on type.
    const auto outcome = dispatch(c.command, json::parse(c.args));
    // Bad arguments are answered by the dispatcher itself, so the call still counts as handled and
    // is not left for the bridge.
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(error_of(outcome), c.error);
  }
}

// Keys a command does not take are ignored whatever their kind, as with the number under state for
// read_desktop_notification. The ids 2147483647 and -2147483648 are the last accepted values, one
// step inside the refused ones above. An empty url is still a string, so judging it is left to the
// command.
TEST(Dispatcher, ArgumentsThatAreTakenReachTheCommand) {
  const std::pair<const char*, const char*> cases[] = {
      {"open_native_oauth", R"({"url":"https://app.example/cs/auth/native-bridge"})"},
      {"open_native_oauth", R"({"url":""})"},
      {"read_native_oauth_callback", R"({"state":"abc","extra":[1,2]})"},
      {"show_desktop_notification", R"({"binding":"b","messageId":"m","path":"/p","id":"x"})"},
      {"read_desktop_notification", R"({"binding":"b","state":5})"},
      {"ack_desktop_notification", R"({"binding":"b","id":2147483647})"},
      {"ack_desktop_notification", R"({"binding":"b","id":-2147483648})"},
      {"ack_desktop_notification", R"({"binding":"b","id":0})"},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args);
    const auto outcome = dispatch(command, json::parse(args));
    EXPECT_TRUE(reached_command(outcome)) << error_of(outcome);
  }
}

// The commands' own gates judge the address the permission check parsed for the call, not the
// one the window shows by the time the command runs.
TEST(Dispatcher, GatesJudgeTheCallingPage) {
  struct Case {
    const char* command;
    const char* args;
    std::string page;
    std::string error;
  };
  // The window shows the dashboard in all rows, so a gate that looked at the window would let the
  // refused rows through. The address that does not parse is refused with the same text as a wrong
  // page.
  const Case cases[] = {
      // Past the gate, the command goes on to refuse the short state.
      {"read_native_oauth_callback", R"({"state":"abc"})", std::string(config::kDashboardUrl),
       "Invalid native sign-in state"},
      {"read_native_oauth_callback", R"({"state":"abc"})", std::string(config::kStartupPageUrl),
       "Native OAuth is unavailable in this window"},
      {"read_native_oauth_callback", R"({"state":"abc"})", "not a url",
       "Native OAuth is unavailable in this window"},
      {"read_desktop_notification", R"({"binding":"b"})", std::string(config::kDashboardUrl), ""},
      {"read_desktop_notification", R"({"binding":"b"})", "https://app.example/dashboard",
       "Invalid desktop notification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.page);
    // The states are managed here, so a "state not managed" answer cannot hide the gate's verdict.
    EXPECT_EQ(error_of(dispatch(c.command, json::parse(c.args), true, c.page)), c.error);
  }
}

// When a state and an argument are both missing, the error names whichever was looked up first,
// which makes the order visible.
TEST(Dispatcher, SuppliedStatesAreTakenInTableOrder) {
  // The sign-in commands take their page argument before the store; the notification commands
  // take the store before their page arguments.
  EXPECT_EQ(error_of(dispatch("open_native_oauth", json::object(), false)),
            "invalid args `url` for command `open_native_oauth`: command open_native_oauth missing "
            "required key url");
  // With url supplied, the store is the next thing to fail, so the command never gets to judge
  // "x".
  EXPECT_EQ(error_of(dispatch("open_native_oauth", json{{"url", "x"}}, false)),
            "state not managed for the key `pending` on command `open_native_oauth`");
  EXPECT_EQ(error_of(dispatch("show_desktop_notification", json::object(), false)),
            "state not managed for the key `state` on command `show_desktop_notification`");
}

}  // namespace
}  // namespace quorvin
