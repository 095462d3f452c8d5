/*
 * Follows a bridge message from its JSON text to its answer. The shape is checked first, then the
 * access rules, then the dispatcher is asked, and a call that fails at one stage is answered there
 * with that stage's error. The fixture's `route` collects the answers while its dispatcher notes
 * arguments in `seen_`, so a test can show both what the page was told and how far the call went.
 * The last test covers the text an answer is turned into.
 */
#include "shell/core/route.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "shell/core/app_core.hpp"

namespace quorvin::shell {
namespace {

using nlohmann::json;

AccessControl grant_show() {
  ResolvedPermissions tables;
  tables.allowed["show"] = {Grant{"https://app.example", {"main"}, {}, std::nullopt}};
  // The same grant under a name the dispatcher does not know, so that a call passes the access
  // check and fails only at the lookup.
  tables.allowed["granted_but_unknown"] = tables.allowed["show"];
  auto access = AccessControl::compile(tables, "quorvin://localhost");
  return std::move(*access);
}

class Route : public ::testing::Test {
 protected:
  // Routes `message` from a page at `url` in the window "main"; returns every answer sent.
  std::vector<CommandResult> route(std::string_view message,
                                   std::string_view url = "https://app.example/dashboard") {
    std::vector<CommandResult> answers;
    route_message(message, access_, dispatcher_,
                  CallSite{AppHandle(core_), nullptr, Caller{"main", "main", url}},
                  [&answers](CommandResult result) { answers.push_back(std::move(result)); });
    return answers;
  }

  // A list of exactly one answer: comparing it with the result of `route` also fails on a missing
  // or a second answer.
  static std::vector<CommandResult> value(json answer) { return {std::move(answer)}; }
  static std::vector<CommandResult> error(const std::string& text) {
    return {std::unexpected(text)};
  }

  std::shared_ptr<AppCore> core_ = std::make_shared<AppCore>();
  AccessControl access_ = grant_show();
  std::vector<json> seen_;  // args of every call the dispatcher saw
  CommandDispatcher dispatcher_ = [this](CommandCall& call) {
    // False means the name is unknown here, which the router turns into the "not found" answer.
    if (call.command != "show") return false;
    EXPECT_EQ(call.webview, "main");
    seen_.push_back(call.args);
    call.responder.resolve(json{{"echo", call.args}});
    return true;
  };
};

TEST_F(Route, MessagesOfAnotherShapeAreAnsweredAndGoNoFurther) {
  for (const char* message :
       {"", "not json", "[]", "\"show\"", "{}", R"({"command":1})", R"({"command":null})",
        R"({"args":{}})", R"({"command":"show","args":{},"extra":1})", R"({"command":"show",)",
        R"({"command":"\ud800"})"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(route(message), error(std::string(kMalformedCall)));
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Route, RefusedCallsNeverReachTheDispatcher) {
  // Window and command match the grant, so the page's origin alone causes the refusal.
  EXPECT_EQ(route(R"({"command":"show","args":{"a":1}})", "https://evil.example/"),
            error("Command show not allowed by ACL"));
  EXPECT_EQ(route(R"({"command":"show"})", "quorvin://localhost/index.html"),
            error("Command show not allowed by ACL"));
  // The dispatcher lacks this name too, yet the answer is the access error: a page without a grant
  // cannot learn which commands exist.
  EXPECT_EQ(route(R"({"command":"unknown","args":{}})"),
            error("Command unknown not allowed by ACL"));
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Route, AdmittedCallsReachTheDispatcherWithAnObject) {
  EXPECT_EQ(route(R"({"command":"show","args":{"a":[1,{"b":null}]}})"),
            value(json::parse(R"({"echo":{"a":[1,{"b":null}]}})")));
  // Missing, null, array, string and number arguments all become an empty object, so a handler can
  // look up keys without checking the type first.
  for (const char* args :
       {"", R"(,"args":null)", R"(,"args":[1])", R"(,"args":"x")", R"(,"args":5)"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(route(std::string(R"({"command":"show")") + args + "}"),
              value(json::parse(R"({"echo":{}})")));
  }
}

TEST_F(Route, GrantedNamesTheDispatcherLacksAreNotFound) {
  EXPECT_EQ(route(R"({"command":"granted_but_unknown","args":{}})"),
            error("Command granted_but_unknown not found"));
  // Calling an empty `std::function` would throw, so a missing dispatcher has to be answered like
  // an unknown name.
  dispatcher_ = nullptr;
  EXPECT_EQ(route(R"({"command":"show","args":{}})"), error("Command show not found"));
}

TEST_F(Route, EveryCallIsAnsweredExactlyOnce) {
  // Answers twice, then claims it did not know the name: the page sees the first answer only.
  dispatcher_ = [](CommandCall& call) {
    call.responder.resolve("first");
    call.responder.reject("second");
    // On its own this would lead to "not found"; the responder has already been used, so no
    // further answer goes out.
    return false;
  };
  EXPECT_EQ(route(R"({"command":"show"})"), value("first"));

  // Keeps the responder for later and drops it without answering.
  std::optional<Responder> kept;
  dispatcher_ = [&kept](CommandCall& call) {
    kept.emplace(std::move(call.responder));
    return true;
  };
  // Not done through `route`, whose list is gone once it returns: the answer comes later here and
  // would be written into a destroyed vector.
  std::vector<CommandResult> answers;
  route_message(R"({"command":"show"})", access_, dispatcher_,
                CallSite{AppHandle(core_), nullptr, Caller{"main", "main", "https://app.example/"}},
                [&answers](CommandResult result) { answers.push_back(std::move(result)); });
  EXPECT_TRUE(answers.empty());
  Responder moved = std::move(*kept);
  kept.reset();  // a moved-from responder answers nothing
  EXPECT_TRUE(answers.empty());
  { Responder gone = std::move(moved); }
  // Only the end of the last owner, `gone`, sends the error.
  EXPECT_EQ(answers, error("Command show was not answered"));
}

TEST(EncodeAnswer, IsTheShapeTheBridgeScriptReads) {
  // A success is plain JSON and an error is "!" followed by a JSON string. No JSON text starts
  // with "!", and the string "!x" starts with its quote, so the first character tells the two
  // apart.
  EXPECT_EQ(encode_answer(json(nullptr)), "null");
  EXPECT_EQ(encode_answer(json("!x")), R"("!x")");
  EXPECT_EQ(json::parse(encode_answer(json{{"id", 3}, {"path", "/x"}})),
            (json{{"id", 3}, {"path", "/x"}}));
  EXPECT_EQ(encode_answer(std::unexpected(std::string("Invalid \"desktop\" notification"))),
            R"(!"Invalid \"desktop\" notification")");
  // Texts that are not UTF-8 still make an answer.
  const auto error = encode_answer(std::unexpected(std::string("bad \xff byte")));
  ASSERT_TRUE(error.starts_with("!"));
  // By default nlohmann's `dump` throws on invalid UTF-8; parsing the result shows that valid JSON
  // came out all the same.
  EXPECT_TRUE(json::parse(error.substr(1)).is_string());
  EXPECT_TRUE(json::parse(encode_answer(json("bad \xff byte"))).is_string());
}

}  // namespace
}  // namespace quorvin::shell
