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
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/gobject.hpp"
#include "shell/ipc/bridge_script.hpp"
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

// Sees every message a bridge of this process receives, from the native side, which page code
// cannot reach: so the test learns the handler's name and the secret that the page must never
// see, and can play a page or frame that found the name.
class ChannelSpy {
 public:
  ChannelSpy()
      : signal_(g_signal_lookup("script-message-with-reply-received",
                                WEBKIT_TYPE_USER_CONTENT_MANAGER)),
        hook_(g_signal_add_emission_hook(signal_, 0, &ChannelSpy::hook, this, nullptr)) {}
  ~ChannelSpy() { g_signal_remove_emission_hook(signal_, hook_); }
  ChannelSpy(const ChannelSpy&) = delete;
  ChannelSpy& operator=(const ChannelSpy&) = delete;

  std::string handler;  // of the last message
  std::string secret;   // what the last message that opens with a secret's length opened with

 private:
  static gboolean hook(GSignalInvocationHint* hint, guint, const GValue* values, gpointer data) {
    return shell::barrier_or("the bridge test's channel spy", TRUE, [&]() -> gboolean {
      auto* spy = static_cast<ChannelSpy*>(data);
      spy->handler = g_quark_to_string(hint->detail);
      auto* value = static_cast<JSCValue*>(g_value_get_object(&values[1]));
      if (jsc_value_is_string(value)) {
        shell::GCharPtr text(jsc_value_to_string(value));
        const std::string_view message(text.get());
        if (message.size() >= shell::kSecretLength && message[shell::kSecretLength] == '{') {
          spy->secret = message.substr(0, shell::kSecretLength);
        }
      }
      return TRUE;
    });
  }

  guint signal_;
  gulong hook_;
};

// The texts anything of the channel could show up in, and what it must not contain.
void expect_nothing_of_the_channel(const std::string& seen, const ChannelSpy& spy) {
  ASSERT_EQ(spy.secret.size(), shell::kSecretLength);
  ASSERT_FALSE(spy.handler.empty());
  EXPECT_EQ(seen.find(spy.secret), std::string::npos) << seen;
  EXPECT_EQ(seen.find(spy.handler), std::string::npos) << seen;
}

// What a page or frame that found the handler's name might post to it.
constexpr char kForgedPayloads[] = R"js([
  '{"command":"read_desktop_notification","args":{"binding":"b"}}',
  '1 {"command":"read_desktop_notification","args":{"binding":"b"}}',
  '9007199254740991 {"command":"read_desktop_notification","args":{"binding":"b"}}',
  '00000000000000000000000000000000{"command":"read_desktop_notification","args":{"binding":"b"}}',
  '',
  { command: 'read_desktop_notification', args: { binding: 'b' } },
])js";
constexpr std::size_t kForgedCount = 6;
constexpr char kRefusedPost[] = R"(answered: "!\"Malformed command call\"")";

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
    ASSERT_TRUE(wait_for_url(window, url)) << url << " (at " << window.url() << ")";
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
  // The web process lets the top-level frame request the other origins that this test's main
  // window shows.
  const auto admit_other_origins = [&](shell::Context& context) {
    context.top_level_requests->origins.push_back("https://127.0.0.1:" + port());
    context.top_level_requests->origins.push_back("http://localhost:" + http_port());
  };
  run_application(
      [&](shell::AppHandle app) {
        auto main = app.window("main");
        const auto dispatched = count_dispatches(app);

        // The startup page (the service is not ready, so it stays).
        ASSERT_TRUE(wait_for_url(*main, startup_url()));
        expect_all_refused(*main, "startup page");

        // The dashboard, and another page of the service with a query and a fragment.
        for (const auto& url : {dashboard_, origin_ + "/inbox?tab=all#message-7"}) {
          SCOPED_TRACE(url);
          ASSERT_NO_FATAL_FAILURE(open(*main, url));
          for (const auto& c : kCommands) {
            const auto answer = call(*main, c.name);
            EXPECT_TRUE(admitted(answer, c.name)) << c.name << ": " << answer;
          }
          for (const auto* name : kUnknownNames)
            EXPECT_EQ(call(*main, name), refused(name)) << name;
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
        ASSERT_NO_FATAL_FAILURE(open(**open_main, "https://127.0.0.1:" + port() + "/dashboard"));
        expect_all_refused(**open_main, "another https origin");
        ASSERT_NO_FATAL_FAILURE(
            open(**open_main, "http://localhost:" + http_port() + "/dashboard"));
        expect_all_refused(**open_main, "plain http");
        // The same window on the dashboard is admitted again.
        ASSERT_NO_FATAL_FAILURE(open(**open_main, dashboard_));
        EXPECT_TRUE(
            admitted(call(**open_main, "read_desktop_notification"), "read_desktop_notification"));
        EXPECT_EQ(*dispatched, 11);
      },
      admit_other_origins);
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
  const std::string revoked =
      "(() => { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; })()";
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
      // Arguments that cannot be written as JSON, whatever the page's code throws meanwhile,
      // count as none.
      {"'read_desktop_notification'", cyclic, missing("binding", read)},
      {"'read_desktop_notification'", "{ binding: 'b', big: 1n }", missing("binding", read)},
      {"'read_desktop_notification'", throwing, missing("binding", read)},
      {"'read_desktop_notification'", proxy, missing("binding", read)},
      {"'read_desktop_notification'", "{ toJSON() { return 5; } }", missing("binding", read)},
      {"'read_desktop_notification'", "{ toJSON() { throw new Error('no'); } }",
       missing("binding", read)},
      {"'read_desktop_notification'", "new Proxy({}, { get() { throw new Error('no'); } })",
       missing("binding", read)},
      {"'open_native_oauth'", revoked, missing("url", oauth)},
      {"'read_desktop_notification'", "{ binding: 'b'.repeat(8 << 20) }", nullptr},
      {"'read_desktop_notification'", "{ binding: '\\ud800', ['\\udfff']: '\\\\ud800' }", nullptr},
      // Names that are not strings are written as text.
      {"42", "{}", refused("42")},
      {"null", "{}", refused("null")},
      {"undefined", "{}", refused("undefined")},
      {"{}", "{}", refused("[object Object]")},
      {"Symbol('s')", "{}", refused("Symbol(s)")},
      {"'\\ud800'", "{}", refused("\xef\xbf\xbd")},
      {revoked, "{}", refused("")},
      {"{ get [Symbol.toStringTag]() { throw new Error('no'); } }", "{}", refused("")},
  };
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open(*main, dashboard_));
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
    ChannelSpy spy;
    ASSERT_NO_FATAL_FAILURE(open(*main, inbox));
    EXPECT_EQ(evaluate(*main, "window.seenAtStart"), (json{{"present", true}, {"invoke", true}}));
    EXPECT_TRUE(admitted(call(*main, "read_desktop_notification"), "read_desktop_notification"));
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
        handlers: Object.getOwnPropertyNames(window.webkit.messageHandlers),
      };
    })())"),
              json::parse(R"({"writable": false, "enumerable": false, "configurable": false,
                              "frozen": true, "members": ["invoke"], "listed": false,
                              "deleted": false, "unchanged": true, "redefined": false,
                              "handlers": []})"));
    // invoke's source names the secret and the handler but holds neither.
    const json source = evaluate(*main, "Function.prototype.toString.call(__QUORVIN_IPC__.invoke)");
    ASSERT_TRUE(source.is_string());
    EXPECT_NE(source.get<std::string>().find("SECRET"), std::string::npos) << source;
    expect_nothing_of_the_channel(source.get<std::string>(), spy);
    EXPECT_TRUE(evaluate(*main, "__QUORVIN_IPC__.invoke('x') instanceof Promise").get<bool>());
  });
}

TEST_F(Bridge, NestedFramesCannotReachTheBridgeOnTheirOwn) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    trust_second_name(app);
    const auto dispatched = count_dispatches(app);
    ChannelSpy spy;
    ASSERT_NO_FATAL_FAILURE(open(*main, origin_ + "/framed"));
    ASSERT_TRUE(wait_until([&] {
      return evaluate(*main, "!!(window.reports.same && window.reports.cross)") == json(true);
    }));
    // Neither frame has the global, can list the handlers or guess the handler's name; the
    // cross-origin frame cannot touch its parent at all.
    EXPECT_EQ(evaluate(*main, "window.reports.cross"), json::parse(R"({
      "kind": "cross", "ownGlobal": false, "handlers": [],
      "parentGlobal": "threw: SecurityError",
      "guessedNames": "answered: [\"none\",\"none\",\"none\"]"})"));
    // The same-origin frame is the page's own principal: it reaches the parent's global (see
    // docs/dashboard-developers.md); what it does on its own reaches nothing.
    EXPECT_EQ(evaluate(*main, "window.reports.same"), json::parse(R"({
      "kind": "same", "ownGlobal": false, "handlers": [],
      "parentGlobal": "answered: \"object\"",
      "guessedNames": "answered: [\"none\",\"none\",\"none\"]"})"));

    // Told the handler's name, each frame posts to it without the secret: every post is
    // refused before the dispatcher, and the page's own call is still answered.
    const auto watched = call(*main, "read_desktop_notification");
    EXPECT_TRUE(admitted(watched, "read_desktop_notification")) << watched;
    EXPECT_EQ(*dispatched, 1);
    evaluate(*main,
             "for (const id of ['same', 'cross']) document.getElementById(id)"
             ".contentWindow.postMessage({ handler: " +
                 json(spy.handler).dump() + ", payloads: " + kForgedPayloads + " }, '*')");
    ASSERT_TRUE(wait_until([&] {
      return evaluate(*main, "!!(window.forged.same && window.forged.cross)") == json(true);
    }));
    const json refused_posts = json::array_t(kForgedCount, kRefusedPost);
    EXPECT_EQ(evaluate(*main, "window.forged.same"), refused_posts);
    EXPECT_EQ(evaluate(*main, "window.forged.cross"), refused_posts);
    const auto after = call(*main, "read_desktop_notification");
    EXPECT_TRUE(admitted(after, "read_desktop_notification")) << after;
    EXPECT_EQ(*dispatched, 2);
  });
}

// A page that replaces the built-ins the bridge could use and puts getters on the prototypes it
// could touch, then calls a command that answers an object. What its code sees: its own
// arguments while they are written, its own answer while its promise is resolved, and nothing of
// the channel in either, nor in window.event or a stack trace.
constexpr char kWatchedCalls[] = R"js(
  const reflectApply = Reflect.apply, stringify = JSON.stringify;
  const define = Object.defineProperty, describe = Object.getOwnPropertyDescriptor;
  const sourceOf = Function.prototype.toString, then = Promise.prototype.then;
  const log = [];
  let busy = false;
  const text = (v) => {
    try {
      return typeof v === 'function' ? reflectApply(sourceOf, v, []) : String(stringify(v));
    } catch (e) {
      return 'unwritable';
    }
  };
  const seen = (via, self, args, caller) => {
    if (busy) return;
    busy = true;
    log.push({
      via, self: text(self), args: args.map(text), caller,
      event: window.event === undefined ? 'none' : String(window.event.type),
      stack: String(new Error().stack),
    });
    busy = false;
  };
  const undo = [];
  const patch = (owner, key, make) => {
    const before = describe(owner, key);
    undo.push(() => (before ? define(owner, key, { __proto__: null, ...before })
                            : delete owner[key]));
    define(owner, key, { __proto__: null, configurable: true, ...make(before) });
  };
  const wrap = (owner, keys, label) => {
    for (const key of keys) {
      patch(owner, key, (before) => ({
        __proto__: null, writable: true,
        value: function (...args) {
          seen(label + '.' + String(key), this, args, '');
          return reflectApply(before.value, this, args);
        },
      }));
    }
  };
  const watch = (owner, keys, label) => {
    for (const key of keys) {
      patch(owner, key, (before) => ({
        __proto__: null,
        get: function () {
          let caller;
          try { caller = text(arguments.callee.caller); } catch (e) { caller = 'threw'; }
          seen(label + '.' + String(key), this, [], caller);
          if (!before) return undefined;
          return before.get ? reflectApply(before.get, this, []) : before.value;
        },
      }));
    }
  };
  const install = () => {
    wrap(Function.prototype, ['call', 'apply', 'bind', 'toString'], 'Function');
    wrap(JSON, ['parse', 'stringify'], 'JSON');
    wrap(Promise.prototype, ['then', 'catch', 'finally'], 'Promise');
    wrap(Promise, ['resolve', 'reject', 'all'], 'Promise');
    wrap(String.prototype, ['slice', 'indexOf', 'concat', 'replace', 'includes', 'startsWith',
                            'substring', 'split', 'toWellFormed', 'charCodeAt'], 'String');
    wrap(Object, ['defineProperty', 'freeze', 'assign'], 'Object');
    wrap(Object.prototype, ['toString', 'hasOwnProperty'], 'Object');
    wrap(Array, ['isArray'], 'Array');
    wrap(Reflect, ['apply'], 'Reflect');
    wrap(EventTarget.prototype, ['dispatchEvent', 'addEventListener'], 'EventTarget');
    // As if the page knew the handler's name.
    wrap(Object.getPrototypeOf(window.webkit.messageHandlers[@HANDLER@]), ['postMessage'],
         'handler');
    watch(Promise.prototype, ['constructor'], 'Promise');
    watch(Promise, [Symbol.species], 'Promise');
    watch(Object.prototype, ['then', 'toJSON', 'ok', 'value', 'error', 'command', 'args',
                             'detail'], 'Object');
    // Last, since they change how descriptors with a prototype read.
    watch(Object.prototype, ['get', 'set', 'writable', 'enumerable', 'configurable'], 'Object');
  };
  const api = window.__QUORVIN_IPC__;
  const settle = (promise) => new Promise((done) => {
    define(promise, 'constructor', { __proto__: null, value: undefined });
    reflectApply(then, promise, [(value) => done({ value }), (error) => done({ error })]);
  });
  return await new Promise((done) => setTimeout(() => {
    install();
    const answers = [];
    const calls = [api.invoke('read_desktop_notification', { binding: 'b' }),
                   api.invoke('show_desktop_notification', { binding: 'b' }),
                   api.invoke('nope', {})];
    let left = calls.length;
    calls.forEach((call, i) => {
      define(call, 'constructor', { __proto__: null, value: undefined });
      reflectApply(then, call, [(value) => { answers[i] = { value }; if (!--left) finish(); },
                                (error) => { answers[i] = { error }; if (!--left) finish(); }]);
    });
    const finish = () => {
      for (let i = undo.length; i--;) undo[i]();
      done({ answers, log });
    };
  }, 0));
)js";

// On a page with no code of its own: the demo dashboard's own fetches, still running in the
// background on a slow machine, resolve with Response objects, whose `then` the watcher would
// see looked up as well.
TEST_F(Bridge, PageCodeSeesNothingOfTheChannel) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open(*main, origin_ + "/quiet"));
    ChannelSpy spy;
    // The dispatcher answers read_desktop_notification with an object, as a clicked
    // notification's record.
    app.core().dispatcher = [inner = app.core().dispatcher](shell::CommandCall& call) {
      if (call.command != "read_desktop_notification") return inner(call);
      call.responder.resolve(json{{"id", 7}, {"path", "/messages"}});
      return true;
    };
    EXPECT_EQ(call(*main, "read_desktop_notification"),
              json::parse(R"({"value": {"id": 7, "path": "/messages"}})"));
    ASSERT_EQ(spy.secret.size(), shell::kSecretLength);

    std::string script = kWatchedCalls;
    script.replace(script.find("@HANDLER@"), 9, json(spy.handler).dump());
    json seen = evaluate_async(*main, script);
    ASSERT_TRUE(seen.contains("log")) << seen;
    EXPECT_EQ(seen["answers"], json::parse(R"([
      {"value": {"id": 7, "path": "/messages"}},
      {"error": "invalid args `messageId` for command `show_desktop_notification`: command show_desktop_notification missing required key messageId"},
      {"error": "Command nope not allowed by ACL"}])"));
    expect_nothing_of_the_channel(seen.dump(), spy);
    // Only the page's own values reach its code, and no event of the bridge is being dispatched.
    for (auto& entry : seen["log"]) {
      EXPECT_EQ(entry["event"], "none") << entry;
      entry.erase("stack");
      entry.erase("event");
    }
    const auto getter = [](const char* via, const char* self) {
      return json{{"via", via}, {"self", self}, {"args", json::array()}, {"caller", "null"}};
    };
    EXPECT_EQ(seen["log"], json::array({getter("Object.toJSON", R"({"binding":"b"})"),
                                        getter("Object.toJSON", R"({"binding":"b"})"),
                                        getter("Object.toJSON", "{}"),
                                        getter("Object.then", R"({"id":7,"path":"/messages"})")}));
  });
}

// Posts to the handler without the secret, by a page that found its name, are answered with the
// bridge's text for a malformed call and go no further; calls made after them, and among them,
// are each answered with their own answer.
TEST_F(Bridge, PostsWithoutTheSecretGoNowhere) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open(*main, dashboard_));
    ChannelSpy spy;
    EXPECT_TRUE(admitted(call(*main, "read_desktop_notification"), "read_desktop_notification"));
    auto dispatched = std::make_shared<int>(0);
    app.core().dispatcher = [dispatched](shell::CommandCall& call) {
      ++*dispatched;
      call.responder.resolve(call.args.value("binding", ""));
      return true;
    };
    const json answers = evaluate_async(*main, std::string(R"js(
      const handler = window.webkit.messageHandlers[)js") +
                                                   json(spy.handler).dump() + R"js(];
      const payloads = )js" + kForgedPayloads + R"js(;
      const attempt = async (action) => {
        try {
          return 'answered: ' + JSON.stringify(await action());
        } catch (error) {
          return 'threw: ' + (error && error.name);
        }
      };
      const forged = payloads.map((p) => attempt(() => handler.postMessage(p)));
      const calls = [];
      for (let i = 0; i < 40; i++) {
        calls.push(window.__QUORVIN_IPC__.invoke('read_desktop_notification', { binding: 'b' + i }));
        forged.push(attempt(() => handler.postMessage(payloads[i % payloads.length])));
      }
      return { forged: await Promise.all(forged), calls: await Promise.all(calls) };)js");
    json expected_calls = json::array();
    for (int i = 0; i < 40; ++i) expected_calls.push_back("b" + std::to_string(i));
    EXPECT_EQ(answers["calls"], expected_calls);
    EXPECT_EQ(answers["forged"], json::array_t(kForgedCount + 40, kRefusedPost));
    EXPECT_EQ(*dispatched, 40);
  });
}

TEST_F(Bridge, AnAnswerAfterItsWindowIsGoneGoesNowhere) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open(*main, dashboard_));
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
