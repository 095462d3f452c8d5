// The command bridge in the real web view, against the local service: the dashboard in the main
// window reaches the five commands; every other caller is refused with the fixed texts or cannot
// reach the bridge at all.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "shell/core/app_core.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;

struct Command {
  const char* name;
  const char* args;  // JavaScript: valid for the bridge, refused later by the command itself
};

// Arguments the bridge takes but the commands will refuse, so no call here has an effect.
const Command kCommands[] = {
    {"open_native_oauth", "{ url: 'not-a-sign-in-address' }"},
    {"read_native_oauth_callback", "{ state: 'too-short' }"},
    {"show_desktop_notification", "{ binding: '', messageId: 'm1', path: '/messages' }"},
    {"read_desktop_notification", "{ binding: '' }"},
    {"ack_desktop_notification", "{ binding: '', id: 1 }"},
};

const char* const kUnknownNames[] = {"plugin:notification|notify", "Open_native_oauth",
                                     "open_native_oauth ", ""};

// Calls the bridge from the window's top-level page; the value of a resolved call, or the text
// of a rejected one, or what went wrong when there is no bridge to call.
json call(shell::Window& window, const std::string& command, const std::string& args_js) {
  return evaluate_async(window, "try { return { value: await window.__QUORVIN_IPC__.invoke(" +
                                    command + ", " + args_js +
                                    ") }; } catch (e) { return typeof e === 'string' ? "
                                    "{ error: e } : { thrown: String(e) }; }");
}

json call(shell::Window& window, const std::string& command) {
  const std::string args = [&] {
    for (const auto& c : kCommands) {
      if (command == c.name) return c.args;
    }
    return "{}";
  }();
  return call(window, json(command).dump(), args);
}

json refused(const std::string& command) {
  return json{{"error", "Command " + command + " not allowed by ACL"}};
}

// An admitted call reaches its command: it answers with a success value or one of the command's
// own error texts, never with one of the bridge's.
bool admitted(const json& answer, const std::string& command) {
  static const std::map<std::string, std::set<std::string>, std::less<>> kOwnErrors = {
      {"open_native_oauth",
       {"Native OAuth is unavailable in this window", "Invalid native sign-in URL",
        "Native sign-in callbacks are unavailable", "Could not open the system browser"}},
      {"read_native_oauth_callback",
       {"Native OAuth is unavailable in this window", "Invalid native sign-in state",
        "Native sign-in callbacks are unavailable"}},
      {"show_desktop_notification",
       {"Invalid desktop notification", "Notification queue unavailable",
        "Could not show desktop notification"}},
      {"read_desktop_notification",
       {"Invalid desktop notification", "Notification queue unavailable"}},
      {"ack_desktop_notification",
       {"Invalid desktop notification", "Notification queue unavailable"}},
  };
  if (answer.contains("value")) return true;
  const auto own = kOwnErrors.find(command);
  return own != kOwnErrors.end() && answer.contains("error") && answer["error"].is_string() &&
         own->second.contains(answer["error"].get<std::string>());
}

// Counts the calls that reach the dispatcher.
std::shared_ptr<int> count_dispatches(shell::AppHandle app) {
  auto count = std::make_shared<int>(0);
  auto& core = app.core();
  core.dispatcher = [count, inner = core.dispatcher](shell::CommandCall& call) {
    ++*count;
    return inner(call);
  };
  return count;
}

void trust_second_name(shell::AppHandle app) {
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_file(QUORVIN_TEST_CERT_FILE_PATH, nullptr);
  ASSERT_TRUE(certificate);
  webkit_web_context_allow_tls_certificate_for_host(app.core().web_context.get(), certificate,
                                                    "127.0.0.1");
  g_object_unref(certificate);
}

class Bridge : public ::testing::Test {
 protected:
  static std::string port_of(const std::string& origin) {
    return origin.substr(origin.rfind(':') + 1);
  }
  std::string port() const { return port_of(origin_); }
  // The local service also answers over plain http on the port after its own.
  std::string http_port() const { return std::to_string(std::stoi(port()) + 1); }

  static void open(shell::Window& window, const std::string& url) {
    window.navigate(url);
    EXPECT_TRUE(wait_for_url(window, url)) << url << " (at " << window.url() << ")";
  }

  void expect_all_refused(shell::Window& window, const std::string& where) {
    SCOPED_TRACE(where);
    for (const auto& c : kCommands) EXPECT_EQ(call(window, c.name), refused(c.name)) << c.name;
    for (const auto* name : kUnknownNames) EXPECT_EQ(call(window, name), refused(name)) << name;
  }

  const std::string origin_ = service_origin();
  // Not ready, so the startup page stays until a test moves the window on.
  LocalService service_{
      {"--pages", QUORVIN_TEST_PAGES, "--http-port", http_port(), "--status", "503"}};
  const std::string dashboard_{config::kDashboardUrl};
};

TEST_F(Bridge, OnlyTheDashboardInTheMainWindowIsAdmitted) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    const auto dispatched = count_dispatches(app);

    // The startup page (the service is not ready, so it stays).
    ASSERT_TRUE(wait_for_url(*main, startup_url()));
    expect_all_refused(*main, "startup page");

    // The dashboard, and another page of the service with a query and a fragment.
    for (const auto& url : {dashboard_, origin_ + "/inbox?tab=all#message-7"}) {
      SCOPED_TRACE(url);
      open(*main, url);
      for (const auto& c : kCommands) {
        const auto answer = call(*main, c.name);
        EXPECT_TRUE(admitted(answer, c.name)) << c.name << ": " << answer;
      }
      for (const auto* name : kUnknownNames) EXPECT_EQ(call(*main, name), refused(name)) << name;
    }
    EXPECT_EQ(*dispatched, 10);

    // A second window showing the dashboard.
    shell::WindowOptions options;
    options.label = "second";
    options.url = dashboard_;
    options.on_navigation = [](std::string_view) { return true; };
    auto second = app.create_window(std::move(options));
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_for_url(**second, dashboard_));
    expect_all_refused(**second, "second window");

    // Another https origin and the service host over plain http, in a main window whose
    // navigation policy lets them in (the real one never shows them).
    main->close();
    options = {};
    options.label = "main";
    options.url = "about:blank";
    options.on_navigation = [](std::string_view) { return true; };
    auto open_main = app.create_window(std::move(options));
    ASSERT_TRUE(open_main);
    trust_second_name(app);
    open(**open_main, "https://127.0.0.1:" + port() + "/dashboard");
    expect_all_refused(**open_main, "another https origin");
    open(**open_main, "http://localhost:" + http_port() + "/dashboard");
    expect_all_refused(**open_main, "plain http");
    // The same window on the dashboard is admitted again.
    open(**open_main, dashboard_);
    EXPECT_TRUE(
        admitted(call(**open_main, "read_desktop_notification"), "read_desktop_notification"));
    EXPECT_EQ(*dispatched, 11);
  });
}

// What the page's arguments become, and how the bridge answers pages that send anything at all.
TEST_F(Bridge, PageArgumentsAreTakenAsDeclared) {
  const auto missing = [](const std::string& key, const std::string& command) {
    return json{{"error", "invalid args `" + key + "` for command `" + command + "`: command " +
                              command + " missing required key " + key}};
  };
  const auto mistyped = [](const std::string& key, const std::string& command,
                           const std::string& reason) {
    return json{{"error", "invalid args `" + key + "` for command `" + command + "`: " + reason}};
  };
  const std::string oauth = "open_native_oauth", ack = "ack_desktop_notification",
                    read = "read_desktop_notification";
  struct Case {
    std::string command;  // JavaScript
    std::string args;     // JavaScript
    json answer;          // null: admitted to the command
  };
  // The command a JavaScript name expression stands for.
  const auto name_of = [](const std::string& js) { return js.substr(1, js.size() - 2); };
  const std::string cyclic = "(() => { const a = { binding: 'b' }; a.self = a; return a; })()";
  const std::string throwing = "{ get binding() { throw new Error('no'); } }";
  const std::string proxy = "new Proxy({ binding: 'b' }, { ownKeys() { throw new Error('no'); } })";
  const Case cases[] = {
      {"'open_native_oauth'", "{}", missing("url", oauth)},
      {"'open_native_oauth'", "undefined", missing("url", oauth)},
      {"'open_native_oauth'", "null", missing("url", oauth)},
      {"'open_native_oauth'", "['https://x/']", missing("url", oauth)},
      {"'open_native_oauth'", "'url'", missing("url", oauth)},
      {"'open_native_oauth'", "{ url: undefined }", missing("url", oauth)},
      {"'open_native_oauth'", "{ url: 5 }",
       mistyped("url", oauth, "type must be string, but is number")},
      {"'open_native_oauth'", "{ url: null }",
       mistyped("url", oauth, "type must be string, but is null")},
      {"'open_native_oauth'", "{ url: ['x'] }",
       mistyped("url", oauth, "type must be string, but is array")},
      {"'ack_desktop_notification'", "{ id: 1 }", missing("binding", ack)},
      {"'ack_desktop_notification'", "{ binding: 'b', id: '12' }",
       mistyped("id", ack, "type must be number, but is string")},
      {"'ack_desktop_notification'", "{ binding: 'b', id: 1.5 }",
       mistyped("id", ack, "type must be integer, but is floating-point number 1.5")},
      {"'ack_desktop_notification'", "{ binding: 'b', id: 2147483648 }",
       mistyped("id", ack, "number 2147483648 is out of the range of a 32-bit signed integer")},
      {"'ack_desktop_notification'", "{ binding: 'b', id: -2147483649 }",
       mistyped("id", ack, "number -2147483649 is out of the range of a 32-bit signed integer")},
      {"'ack_desktop_notification'", "{ binding: 'b', id: 1e21 }",
       mistyped("id", ack, "type must be integer, but is floating-point number 1e+21")},
      {"'ack_desktop_notification'", "{ binding: 'b', id: NaN }",
       mistyped("id", ack, "type must be number, but is null")},
      {"'ack_desktop_notification'", "{ binding: 'b', id: 2147483647 }", nullptr},
      {"'ack_desktop_notification'", "{ binding: 'b', id: -2147483648 }", nullptr},
      {"'ack_desktop_notification'", "{ binding: 'b', id: -0 }", nullptr},
      {"'show_desktop_notification'", "{ binding: 'b', messageId: 'm', path: '/p', extra: [1] }",
       nullptr},
      // Arguments that cannot be written as JSON count as none.
      {"'read_desktop_notification'", cyclic, missing("binding", read)},
      {"'read_desktop_notification'", "{ binding: 'b', big: 1n }", missing("binding", read)},
      {"'read_desktop_notification'", throwing, missing("binding", read)},
      {"'read_desktop_notification'", proxy, missing("binding", read)},
      {"'read_desktop_notification'", "{ toJSON() { return 5; } }", missing("binding", read)},
      {"'read_desktop_notification'", "{ binding: 'b'.repeat(8 << 20) }", nullptr},
      {"'read_desktop_notification'", "{ binding: '\\ud800', ['\\udfff']: '\\\\ud800' }", nullptr},
      // Names that are not strings are written as text.
      {"42", "{}", refused("42")},
      {"null", "{}", refused("null")},
      {"undefined", "{}", refused("undefined")},
      {"{}", "{}", refused("[object Object]")},
      {"Symbol('s')", "{}", refused("Symbol(s)")},
      {"'\\ud800'", "{}", refused("\xef\xbf\xbd")},
  };
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    open(*main, dashboard_);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + ", " + c.args.substr(0, 80));
      const auto answer = call(*main, c.command, c.args);
      if (c.answer.is_null()) {
        EXPECT_TRUE(admitted(answer, name_of(c.command))) << answer;
      } else {
        EXPECT_EQ(answer, c.answer);
      }
    }
    // A call made from within the page's own code that the bridge runs while writing the
    // arguments is answered, and so is the call around it.
    EXPECT_EQ(evaluate_async(*main, R"(
      let inner;
      const outer = window.__QUORVIN_IPC__.invoke('read_desktop_notification', {
        toJSON() {
          inner = window.__QUORVIN_IPC__.invoke('read_desktop_notification', {});
          return {};
        },
      });
      const settle = (p) => p.then((v) => ({ v }), (e) => ({ e }));
      return [await settle(outer), await settle(inner)];)"),
              json::array({{{"e", missing("binding", read)["error"]}},
                           {{"e", missing("binding", read)["error"]}}}));
    // Deep nesting: the page may fail to write it (then it counts as no arguments) or the shell
    // reads it; either way the call gets an answer from the fixed set.
    const auto deep = call(*main, "'read_desktop_notification'",
                           "(() => { let v = { binding: 'b' }; for (let i = 0; i < 200000; i++) "
                           "v = { binding: 'b', v }; return v; })()");
    EXPECT_TRUE(admitted(deep, read) || deep == missing("binding", read)) << deep;
  });
}

TEST_F(Bridge, TheGlobalIsFrozenAndPresentBeforeThePagesScripts) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    const std::string inbox = origin_ + "/inbox";
    open(*main, inbox);
    EXPECT_EQ(evaluate(*main, "window.seenAtStart"), (json{{"present", true}, {"invoke", true}}));
    EXPECT_EQ(evaluate(*main, R"((() => {
      const d = Object.getOwnPropertyDescriptor(window, '__QUORVIN_IPC__');
      const api = d.value;
      const before = api.invoke;
      window.__QUORVIN_IPC__ = 1;
      api.invoke = () => 'replaced';
      let redefined = true;
      try { Object.defineProperty(window, '__QUORVIN_IPC__', { value: 2 }); }
      catch (e) { redefined = false; }
      return {
        writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
        frozen: Object.isFrozen(api) && Object.isFrozen(api.invoke),
        members: Object.getOwnPropertyNames(api),
        listed: Object.keys(window).includes('__QUORVIN_IPC__'),
        deleted: delete window.__QUORVIN_IPC__,
        unchanged: window.__QUORVIN_IPC__ === api && api.invoke === before,
        redefined,
        handlerInPageWorld: typeof window.webkit,
        sourceNamesEvents: Function.prototype.toString.call(api.invoke).includes('quorvin-ipc'),
      };
    })())"),
              json::parse(R"({"writable": false, "enumerable": false, "configurable": false,
                              "frozen": true, "members": ["invoke"], "listed": false,
                              "deleted": false, "unchanged": true, "redefined": false,
                              "handlerInPageWorld": "undefined", "sourceNamesEvents": false})"));
    EXPECT_TRUE(evaluate(*main, "__QUORVIN_IPC__.invoke('x') instanceof Promise").get<bool>());
  });
}

TEST_F(Bridge, NestedFramesCannotReachTheBridgeOnTheirOwn) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    trust_second_name(app);
    const auto dispatched = count_dispatches(app);
    open(*main, origin_ + "/framed");
    ASSERT_TRUE(wait_until([&] {
      return evaluate(*main, "!!(window.reports.same && window.reports.cross)") == json(true);
    }));
    // Neither frame has the global or sees the handler, and posting to it fails; the
    // cross-origin frame cannot touch its parent at all.
    EXPECT_EQ(evaluate(*main, "window.reports.cross"), json::parse(R"({
      "kind": "cross", "ownGlobal": false, "handler": "no handlers",
      "parentGlobal": "threw: SecurityError", "directPost": "threw: TypeError",
      "guessedEvents": "threw: SecurityError"})"));
    // The same-origin frame is the page's own principal: it reaches the parent's global (see
    // the README); what it does on its own reaches nothing.
    EXPECT_EQ(evaluate(*main, "window.reports.same"), json::parse(R"({
      "kind": "same", "ownGlobal": false, "handler": "no handlers",
      "parentGlobal": "answered: \"object\"", "directPost": "threw: TypeError",
      "guessedEvents": "answered: \"dispatched\""})"));
    EXPECT_EQ(*dispatched, 0);

    // A frame that replaces the page's built-ins sees none of the bridge's traffic, so it has
    // nothing to replay; the page's own call still works.
    evaluate(*main, "document.getElementById('same').contentWindow.watchParent()");
    const auto watched = call(*main, "read_desktop_notification");
    EXPECT_TRUE(admitted(watched, "read_desktop_notification")) << watched;
    EXPECT_EQ(*dispatched, 1);
    EXPECT_EQ(evaluate(*main, "document.getElementById('same').contentWindow.captured"),
              json::array());
    EXPECT_EQ(evaluate(*main, "document.getElementById('same').contentWindow.replay()"), 0);
    settle(300ms);
    EXPECT_EQ(*dispatched, 1);
  });
}

TEST_F(Bridge, AnAnswerAfterItsWindowIsGoneGoesNowhere) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    open(*main, dashboard_);
    // A dispatcher that keeps the call to answer it later.
    std::optional<shell::Responder> kept;
    app.core().dispatcher = [&kept](shell::CommandCall& call) {
      kept.emplace(std::move(call.responder));
      return true;
    };
    main->eval("window.__QUORVIN_IPC__.invoke('read_desktop_notification', { binding: 'b' })");
    ASSERT_TRUE(wait_until([&] { return kept.has_value(); }));

    shell::WindowOptions options;
    options.label = "keeper";  // the application stays up without the main window
    options.url = "about:blank";
    options.on_navigation = [](std::string_view) { return true; };
    ASSERT_TRUE(app.create_window(std::move(options)));
    main->close();
    settle(200ms);
    EXPECT_TRUE(kept->resolve(nullptr));
    EXPECT_FALSE(kept->reject("again"));
    kept.reset();
    settle(200ms);
  });
}

}  // namespace
}  // namespace quorvin::testing
