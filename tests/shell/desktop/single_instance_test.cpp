// The single-instance service on a real private session bus (the test runs under
// dbus-run-session): names, serving hand-overs in this process, refusing malformed calls, and two
// real processes meeting on the bus.

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "probe_process.hpp"
#include "shell/desktop/process_arguments.hpp"
#include "shell/desktop/session_bus.hpp"
#include "shell/desktop/single_instance.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {
namespace {

// Hands over from another thread, as a later process would, while this thread's main loop
// serves the call.
std::expected<HandOver, std::string> hand_over_from_another_thread(std::string_view identifier) {
  // Empty until the other thread fills it. That thread writes the result before it sets `done`, so
  // once the loop below has seen `done` the value is complete and may be dereferenced.
  std::optional<std::expected<HandOver, std::string>> result;
  std::atomic<bool> done = false;
  std::thread caller([&] {
    result = hand_over_to_running_instance(identifier);
    done = true;
    // The loop below sleeps in a blocking iteration, and setting `done` alone would not wake it.
    // The wakeup has to come after the store: woken earlier, the loop could still read false and
    // go back to sleep.
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  // The thread may still be inside the wakeup call when the loop ends. Destroying a std::thread
  // that was not joined would terminate the program, and the lambda uses this frame's variables.
  caller.join();
  return *result;
}

TEST(InstanceAddress, DerivesBusNameAndObjectPath) {
  struct Case {
    const char* identifier;
    const char* bus_name;
    const char* object_path;
  };
  // D-Bus allows a hyphen in a bus name but not in an object path. So org.example.my-app keeps its
  // hyphen in the bus name, while the path turns each dot into a slash and each hyphen into an
  // underscore: /org/example/my_app.
  const Case cases[] = {
      {"cz.quorvin.app", "cz.quorvin.app.SingleInstance", "/cz/quorvin/app/SingleInstance"},
      {"org.example.my-app", "org.example.my-app.SingleInstance",
       "/org/example/my_app/SingleInstance"},
      {"a-b.c-d", "a-b.c-d.SingleInstance", "/a_b/c_d/SingleInstance"},
  };
  for (const auto& c : cases) {
    const auto address = instance_address(c.identifier);
    EXPECT_EQ(address.bus_name, c.bus_name) << c.identifier;
    EXPECT_EQ(address.object_path, c.object_path) << c.identifier;
  }
}

TEST(SingleInstance, RefusesIdentifiersWithoutAValidBusName) {
  // Each breaks one rule of D-Bus names: no name at all, an empty element, an element that starts
  // with a digit, a space, a slash. No bus is passed, so the refusal has to come from the
  // identifier itself.
  for (const char* identifier : {"", "a..b", "9lives.app", "a b.c", "a.b/c"}) {
    SingleInstance instance;
    EXPECT_FALSE(instance.claim(identifier, {}, nullptr)) << '"' << identifier << '"';
  }
}

// ---- Serving in this process: a client connection of our own calls the primary. ----

struct Reply {
  // Kept apart from `error`, because an empty error means success and could not tell a finished
  // call from a pending one.
  bool done = false;
  std::string error;  // D-Bus error name, empty on success
};

// Puts both ends of the bus in one process: the instance serves on service_bus_, and the tests
// call it through client_. Everything runs on the test's thread, so a served call makes progress
// only while that thread iterates the default main context. What the callback receives collects in
// calls_, which a test clears when it wants to count afresh.
class ServedInstance : public ::testing::Test {
 protected:
  static constexpr char kIdentifier[] = "cz.quorvin.test.served";

  void SetUp() override {
    auto bus = connect_session_bus();
    ASSERT_TRUE(bus) << bus.error();
    service_bus_ = std::move(*bus);
    auto role = instance_->claim(
        kIdentifier,
        [this](std::vector<std::string> argv, std::string cwd, std::string token) {
          on_main_thread_ = g_thread_self() == main_thread_;
          // Recorded before the possible throw, so a call whose callback fails is counted in
          // calls_ too.
          calls_.push_back({std::move(argv), std::move(cwd), std::move(token)});
          // The flag clears itself: setting it once fails exactly one call, and the next one
          // succeeds again.
          if (fail_next_) {
            fail_next_ = false;
            throw std::runtime_error("callback failed");
          }
        },
        service_bus_.get());
    ASSERT_TRUE(role) << role.error();
    // With any other role the name would be served elsewhere, and the calls of the tests would not
    // arrive in the callback above.
    ASSERT_EQ(*role, InstanceRole::Primary);
    g_autoptr(GError) error = nullptr;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(address) << error->message;
    // A private connection, since g_bus_get_sync would hand out the one shared by the whole
    // process. The message bus flag makes GDBus introduce itself to the bus and get a unique name,
    // without which the bus would not route its calls.
    client_.reset(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    ASSERT_TRUE(client_) << error->message;
  }

  // Calls the primary and runs the main context until the answer is in.
  Reply call(GVariant* parameters, const char* method = kSingleInstanceMethod,
             const char* interface = kSingleInstanceInterface) {
    const auto address = instance_address(kIdentifier);
    // The completion callback writes into this local through a pointer, so the function must not
    // return before `done` is set.
    Reply reply;
    // Asynchronous on purpose: a synchronous call would block the very thread that has to serve
    // it. The call takes over floating parameters, so callers can pass a fresh g_variant_new
    // result without freeing it. The timeout of -1 is GDBus's default, which turns a missing
    // answer into an error and so ends the loop.
    g_dbus_connection_call(
        client_.get(), address.bus_name.c_str(), address.object_path.c_str(), interface, method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& out = *static_cast<Reply*>(data);
          g_autoptr(GError) error = nullptr;
          g_autoptr(GVariant) value =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (!value) {
            // A failure that carries no D-Bus error name, such as a local timeout, falls back to
            // its message, so `error` does not stay empty and pass for success.
            g_autofree char* name = g_dbus_error_get_remote_error(error);
            out.error = name ? name : error->message;
          }
          out.done = true;
        },
        &reply);
    while (!reply.done) g_main_context_iteration(nullptr, TRUE);
    return reply;
  }

  // Returns a floating value for call() to take over. The builder is given its array type up
  // front, so an empty argv still becomes an empty string array. The strings have to be valid
  // UTF-8, as GVariant demands.
  static GVariant* arguments(const std::vector<std::string>& argv, const std::string& cwd) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& argument : argv) g_variant_builder_add(&list, "s", argument.c_str());
    return g_variant_new("(ass)", &list, cwd.c_str());
  }

  struct Call {
    std::vector<std::string> argv;
    std::string cwd;
    std::string token;
  };
  // Set while the fixture is constructed, on the thread that later runs the test and iterates the
  // main context.
  GThread* main_thread_ = g_thread_self();
  GObjectPtr<GDBusConnection> service_bus_;  // outlives the instance, which borrows it
  // Held by pointer so that a test can destroy the instance early while both connections stay
  // open.
  std::unique_ptr<SingleInstance> instance_ = std::make_unique<SingleInstance>();
  GObjectPtr<GDBusConnection> client_;
  std::vector<Call> calls_;
  // Describes the latest call only; each call overwrites it.
  bool on_main_thread_ = false;
  bool fail_next_ = false;
};

TEST_F(ServedInstance, HandsEveryArgumentListToTheCallbackOnTheMainThread) {
  // Every list has to come back unchanged, including no arguments at all, an empty argument, shell
  // characters, newlines, one argument of 1 << 20 = 1,048,576 bytes, and 10,000 separate
  // arguments.
  const std::vector<std::vector<std::string>> argument_lists = {
      {},
      {"quorvin"},
      {"quorvin", "cz.quorvin.app://auth?state=x&code=y", ""},
      {"quorvin", "žluťoučký kůň", "\"quoted\" 'single' $(not run) ; | &", "\n\t"},
      {"quorvin", std::string(1 << 20, 'a')},
      std::vector<std::string>(10000, "many"),
  };
  for (const auto& argv : argument_lists) {
    // The instance lives through the whole loop, so without this the count of 1 below would hold
    // for the first list only.
    calls_.clear();
    const auto reply = call(arguments(argv, "/some dir/ünïcode"));
    ASSERT_EQ(reply.error, "") << argv.size() << " arguments";
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].argv, argv);
    EXPECT_EQ(calls_[0].cwd, "/some dir/ünïcode");
    EXPECT_TRUE(on_main_thread_);
  }
}

TEST_F(ServedInstance, TakesTheActivationTokenFromThePlatformData) {
  struct Case {
    const char* what;
    const char* platform_data;  // GVariant text
    const char* token;
  };
  // Cases keep bare pointers, so this string has to live as long as the table. Its 600-character
  // token is expected to be dropped whole, not cut short.
  const std::string too_long = "{'activation-token': <'" + std::string(600, 'a') + "'>}";
  // activation-token wins over desktop-startup-id, which steps in when the first is absent or is
  // no string. A string with a space or control character, or one that is too long, yields no
  // token. The doubled backslash leaves an escape for the GVariant parser, which turns it into a
  // real newline.
  const Case cases[] = {
      {"none", "@a{sv} {}", ""},
      {"a Wayland token", "{'activation-token': <'c8a0-44_TIME77'>}", "c8a0-44_TIME77"},
      {"an X11 startup id", "{'desktop-startup-id': <'gnome-shell/quorvin/7-0-host_TIME12'>}",
       "gnome-shell/quorvin/7-0-host_TIME12"},
      {"both", "{'activation-token': <'wayland'>, 'desktop-startup-id': <'x11'>}", "wayland"},
      {"a token that is no string",
       "{'activation-token': <uint32 5>, 'desktop-startup-id': <'x11'>}", "x11"},
      {"a token with a space", "{'activation-token': <'a b'>}", ""},
      {"a token with a control character", "{'activation-token': <'a\\nb'>}", ""},
      {"a token far too long", too_long.c_str(), ""},
      {"other entries", "{'pid': <int32 4>, 'activation-token': <'t'>}", "t"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    g_autoptr(GError) error = nullptr;
    // Not floating: the call below takes a reference of its own.
    g_autoptr(GVariant) data =
        g_variant_parse(G_VARIANT_TYPE_VARDICT, c.platform_data, nullptr, nullptr, &error);
    ASSERT_TRUE(data) << c.what << ": " << error->message;
    // The ^as format reads strings up to the closing null pointer.
    const char* argv[] = {"quorvin", "cz.quorvin.app://auth", nullptr};
    const auto reply =
        call(g_variant_new("(^ass@a{sv})", argv, "/", data), kSingleInstancePlatformMethod);
    // An unusable token costs only the token: the call still succeeds and the arguments still
    // arrive.
    ASSERT_EQ(reply.error, "") << c.what;
    ASSERT_EQ(calls_.size(), 1u) << c.what;
    EXPECT_EQ(calls_[0].argv, (std::vector<std::string>{"quorvin", "cz.quorvin.app://auth"}));
    EXPECT_EQ(calls_[0].token, c.token) << c.what;
  }
  // The older method goes on working, without a token.
  calls_.clear();
  ASSERT_EQ(call(arguments({"quorvin"}, "/")).error, "");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].token, "");
}

TEST_F(ServedInstance, RefusesCallsOfAnotherShape) {
  struct Case {
    const char* what;
    GVariant* parameters;
    const char* method;
    const char* interface;
    const char* error;
  };
  const char* strings[] = {"a", "b", nullptr};
  // The parameters are floating and each is consumed by its one call, so a row cannot be sent
  // twice. A null value sends an empty argument tuple. Wrong argument types must give InvalidArgs,
  // while an unknown method or interface must give UnknownMethod.
  const Case cases[] = {
      {"no arguments", nullptr, kSingleInstanceMethod, kSingleInstanceInterface,
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"argv only", g_variant_new("(^as)", strings), kSingleInstanceMethod,
       kSingleInstanceInterface, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"swapped", g_variant_new("(s^as)", "/", strings), kSingleInstanceMethod,
       kSingleInstanceInterface, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"an extra argument", g_variant_new("(^assi)", strings, "/", 1), kSingleInstanceMethod,
       kSingleInstanceInterface, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"argv as a string", g_variant_new("(ss)", "a", "/"), kSingleInstanceMethod,
       kSingleInstanceInterface, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"platform data missing", g_variant_new("(^ass)", strings, "/"),
       kSingleInstancePlatformMethod, kSingleInstanceInterface,
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"platform data as a string", g_variant_new("(^asss)", strings, "/", "token"),
       kSingleInstancePlatformMethod, kSingleInstanceInterface,
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"another method", g_variant_new("(^ass)", strings, "/"), "Execute", kSingleInstanceInterface,
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"another interface", g_variant_new("(^ass)", strings, "/"), kSingleInstanceMethod,
       "org.example.Other", "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.parameters, c.method, c.interface).error, c.error) << c.what;
  }
  // calls_ is not cleared in the loop, so this one check covers all the rows: none of them reached
  // the callback.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServedInstance, ReportsAFailingCallbackAndGoesOnServing) {
  fail_next_ = true;
  EXPECT_EQ(call(arguments({"quorvin"}, "/")).error, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(call(arguments({"quorvin"}, "/")).error, "");
  // Two entries, because the callback records a call before it throws.
  EXPECT_EQ(calls_.size(), 2u);
}

// What a launcher does: hand over without claiming the name. The call blocks, so it runs on a
// thread of its own while the main context serves it.
TEST_F(ServedInstance, AHandOverWithoutAClaimReachesTheCallbackOrReportsItsFailure) {
  // The hand-over takes no arguments to send: it passes on the command line and directory of its
  // own process. Here that is the test program, so the expected values are read from it.
  const auto own_argv = process_arguments();
  ASSERT_TRUE(own_argv);
  g_autofree char* own_cwd = g_get_current_dir();
  // What the desktop gives a process it launches; set before any thread starts.
  g_setenv("XDG_ACTIVATION_TOKEN", "launch-token_TIME42", TRUE);
  // Set alongside the other variable so that the token expected below proves which of the two is
  // preferred.
  g_setenv("DESKTOP_STARTUP_ID", "x11-id", TRUE);
  // The variables are set once but both rounds expect the token, so a hand-over must not use it
  // up.
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing callback" : "callback");
    calls_.clear();
    fail_next_ = fail;
    const std::optional<std::expected<HandOver, std::string>> result =
        hand_over_from_another_thread(kIdentifier);
    // Also shows that a failed callback is not retried through the older method: the second try
    // would find fail_next_ cleared, succeed, and leave two entries here.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].argv, *own_argv);
    EXPECT_EQ(calls_[0].cwd, own_cwd);
    EXPECT_EQ(calls_[0].token, "launch-token_TIME42");
    if (fail) {
      ASSERT_FALSE(*result);
      EXPECT_NE(result->error().find("the running instance did not take the arguments"),
                std::string::npos)
          << result->error();
    } else {
      ASSERT_TRUE(*result) << result->error();
      EXPECT_EQ(**result, HandOver::Delivered);
    }
  }
}

// A running copy of the shell from before the platform data knows only the older method.
TEST(HandOver, FallsBackToTheOlderMethodWhereTheRunningInstanceLacksTheNewOne) {
  constexpr char kIdentifier[] = "cz.quorvin.test.older";
  const auto address = instance_address(kIdentifier);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  // Only the older method is declared. GDBus itself answers any undeclared method with
  // UnknownMethod, without calling the handler, which is how an instance without the newer method
  // looks to the caller.
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(
      R"(<node><interface name="org.SingleInstance.DBus"><method name="ExecuteCallback">
           <arg name="argv" type="as" direction="in"/><arg name="cwd" type="s" direction="in"/>
         </method></interface></node>)",
      &error);
  ASSERT_TRUE(node) << error->message;
  struct Served {
    std::vector<std::string> methods;
  } served;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<Served*>(data)->methods.emplace_back(method);
        // A null value answers with an empty tuple. Without an answer the caller would wait until
        // its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr,
      nullptr,
      {}};
  // Registered before the name is requested, so whoever finds the name owned also finds the
  // object. Calls are dispatched on this thread's main context, which the hand-over helper
  // iterates.
  const guint registration = g_dbus_connection_register_object(
      bus, address.object_path.c_str(), node->interfaces[0], &vtable, &served, nullptr, &error);
  ASSERT_NE(registration, 0u) << error->message;
  const guint owner =
      g_bus_own_name_on_connection(bus, address.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  g_autoptr(GVariant) owned = nullptr;
  // Requesting a name only starts the request, so this polls the bus until the name has an owner.
  // While it has none, the query fails and `owned` stays null; the non-blocking iteration lets
  // GDBus carry the request forward in between.
  while (!owned) {
    g_main_context_iteration(nullptr, FALSE);
    owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetNameOwner",
                                        g_variant_new("(s)", address.bus_name.c_str()), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }

  const std::optional<std::expected<HandOver, std::string>> result =
      hand_over_from_another_thread(kIdentifier);
  // Name and object are withdrawn before the assertions, because a failing ASSERT returns at once
  // and the handler holds a pointer to the local `served`.
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus, registration);
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(**result, HandOver::Delivered);
  EXPECT_EQ(served.methods, std::vector<std::string>{"ExecuteCallback"});
}

TEST(HandOver, FindsNoInstanceWhereNobodyOwnsTheNameAndRefusesInvalidIdentifiers) {
  // Safe to call from this thread, as nothing in this process has to serve it. A missing instance
  // is an ordinary outcome and not an error, unlike the malformed identifier below.
  const auto nobody = hand_over_to_running_instance("cz.quorvin.test.nobody");
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_EQ(*nobody, HandOver::NoInstance);
  EXPECT_FALSE(hand_over_to_running_instance("not a name"));
}

TEST_F(ServedInstance, KeepsTheNameAgainstReplacementAndGivesItBackWhenDestroyed) {
  const auto bus_name = instance_address(kIdentifier).bus_name;
  // Asks the bus for the name as a rival would and returns the bus's reply code, or 0, which is no
  // valid code, if the call failed. The bus daemon answers, not this process, so a synchronous
  // call cannot deadlock.
  auto request = [&](GBusNameOwnerFlags flags) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        client_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name.c_str(), static_cast<guint32>(flags)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 code = 0;
    if (reply) g_variant_get(reply, "(u)", &code);
    return code;
  };
  constexpr guint32 kExists = 3;
  constexpr guint32 kPrimaryOwner = 1;
  // REPLACE takes the name only from an owner that allowed replacement, so code 3 shows that this
  // one did not. Without DO_NOT_QUEUE the client would wait in line and inherit the name later,
  // and it would never be seen to vanish.
  EXPECT_EQ(request(static_cast<GBusNameOwnerFlags>(G_BUS_NAME_OWNER_FLAGS_REPLACE |
                                                    G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
            kExists);

  // The bus frees the name once it has seen the instance's connection close.
  bool vanished = false;
  // Set up before the instance goes. The watcher also reports a name that has no owner at its
  // first look, so the release cannot be missed.
  const guint watch = g_bus_watch_name_on_connection(
      client_.get(), bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
      &vanished, nullptr);
  bool timed_out = false;
  const guint timer = g_timeout_add_seconds(
      10,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  // Destroys the instance alone. The fixture still holds service_bus_, and the name has to come
  // free all the same.
  instance_.reset();
  while (!vanished && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has already removed itself, and removing it again would make GLib log a
  // critical warning.
  if (!timed_out) g_source_remove(timer);
  g_bus_unwatch_name(watch);
  ASSERT_TRUE(vanished);
  // Code 1 means the client became the owner, which is possible only if the name was really free.
  EXPECT_EQ(request(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE), kPrimaryOwner);
}

// ---- Two processes of the test program on the bus. ----

struct TempDir {
  // The spaces in the template make the directory handed over a path that would break if it were
  // split at blanks.
  TempDir() : path(g_dir_make_tmp("quorvin single instance XXXXXX", nullptr)) {}
  ~TempDir() { g_rmdir(path.get()); }
  GCharPtr path;
};

TEST(TwoProcesses, TheSecondHandsItsCommandLineAndDirectoryToTheFirst) {
  const char* identifier = "cz.quorvin.test.two-processes";
  ProbeProcess first({QUORVIN_PROBE}, identifier);
  // Waiting for this line settles the roles: the second process starts only once the first owns
  // the name.
  ASSERT_EQ(first.read_line(), "primary");

  TempDir cwd;
  const std::vector<std::string> argv = {
      QUORVIN_PROBE, "cz.quorvin.app://auth?state=a&code=b", "", "two words", "\"'$(x);|&`", "--x"};
  ProbeProcess second(
      [&] {
        auto with_invalid = argv;
        // These bytes are not valid UTF-8, which a D-Bus string cannot carry, so the sender has to
        // convert them. `argv` itself stays without them, and the converted form is added to
        // `expected` below.
        with_invalid.push_back("\xff\xfe-end");
        return with_invalid;
      }(),
      identifier, cwd.path.get());
  EXPECT_EQ(second.read_line(), "forwarded");
  EXPECT_EQ(second.wait(), 0);

  const auto call = nlohmann::json::parse(first.read_line());
  auto expected = argv;
  expected.push_back("\xEF\xBF\xBD\xEF\xBF\xBD-end");  // each invalid byte as U+FFFD
  EXPECT_EQ(call["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(call["cwd"].get<std::string>(), cwd.path.get());
  EXPECT_TRUE(call["main_thread"].get<bool>());
  // The first process ends by itself after serving one hand-over, so this also shows that its main
  // loop quit.
  EXPECT_EQ(first.wait(), 0);
}

TEST(TwoProcesses, BothStartAloneWithoutAUsableSessionBus) {
  // One address is well formed but has no socket behind it, the other cannot be parsed. Both must
  // lead to the same result.
  for (const char* address : {"unix:path=/nonexistent/quorvin/bus", "not a bus address"}) {
    ProbeProcess first({QUORVIN_PROBE}, "cz.quorvin.test.alone", nullptr, address);
    ProbeProcess second({QUORVIN_PROBE, "cz.quorvin.app://auth"}, "cz.quorvin.test.alone", nullptr,
                        address);
    // The two share an identifier, yet neither becomes primary nor forwards: without a bus they
    // cannot find each other, and that counts as a normal start with exit status 0.
    EXPECT_EQ(first.read_line(), "alone") << address;
    EXPECT_EQ(second.read_line(), "alone") << address;
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
  }
}

}  // namespace
}  // namespace quorvin::shell
