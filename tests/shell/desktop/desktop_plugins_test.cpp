// The desktop services as plugins of a real application (built with the window shell's Builder
// under Xvfb, on a private session bus).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "probe_process.hpp"
#include "shell/core/builder.hpp"
#include "shell/desktop/deep_link.hpp"
#include "shell/desktop/plugins.hpp"
#include "shell/desktop/process_arguments.hpp"
#include "shell/desktop/single_instance.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {
namespace {

using Args = std::vector<std::string>;

// Fixture for applications built with the desktop plugins. It can also play a later process:
// hand_over() makes the D-Bus call itself, with arguments and a working directory the test
// chooses.
class DesktopPlugins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The web context keeps its data under the user's folders: keep them temporary.
    g_autofree char* home = g_dir_make_tmp("quorvin-plugins-XXXXXX", nullptr);
    // Set before the first application is built, because GLib looks these folders up once and
    // keeps the answer. All four share one temporary folder.
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      g_setenv(variable, home, TRUE);
    }
  }

  static Context context_for(const char* identifier) {
    Context context;
    context.config.identifier = identifier;
    return context;
  }

  // Sends a hand-over to the running application without waiting for its answer.
  void hand_over(const char* identifier, const Args& argv, const char* cwd) {
    const auto address = instance_address(identifier);
    // Kept: a connection that goes away may take its unsent calls with it.
    if (!bus_) bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus_);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& argument : argv) g_variant_builder_add(&list, "s", argument.c_str());
    // Without a callback no reply is awaited, and a failed call goes unnoticed here. Calls sent on
    // one connection arrive in the order they were sent, which the tests rely on. "(ass)" is the
    // argument list followed by the working directory, and it consumes the builder.
    g_dbus_connection_call(bus_.get(), address.bus_name.c_str(), address.object_path.c_str(),
                           kSingleInstanceInterface, kSingleInstanceMethod,
                           g_variant_new("(ass)", &list, cwd), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
  }

  GObjectPtr<GDBusConnection> bus_;
};

TEST_F(DesktopPlugins, HandOversReachTheDeepLinksFirstAndThenTheCallback) {
  const char* identifier = "cz.quorvin.test.plugins";
  std::vector<std::string> seen;
  Builder builder;
  builder.plugin(single_instance_plugin(
      identifier, [&](AppHandle app, Args argv, std::string cwd, std::string) {
        seen.push_back("callback " + std::to_string(argv.size()) + " " + cwd);
        // The second hand-over ends run(), so both have been handled when the results are
        // compared.
        if (cwd == "/last") app.exit(0);
      }));
  builder.plugin(deep_link_plugin({"cz.quorvin.test"}));
  builder.plugin(opener_plugin());
  auto app = std::move(builder).build(context_for(identifier));
  ASSERT_TRUE(app) << app.error();
  // Shows that this process is the first instance; otherwise the calls below would go to another
  // one.
  ASSERT_FALSE(app->handed_over());

  auto& links = app->handle().state<DeepLinks>();
  // This test's own command line holds no link.
  EXPECT_EQ(links.current_links(), std::vector<url::Url>{});
  links.on_open_url([&](const std::vector<url::Url>& opened) {
    seen.push_back("link " + std::string(opened.at(0).href()));
  });

  // Three arguments are not a single link, so only the callback sees this call. The next has
  // exactly two and reaches the deep links first, then the callback.
  hand_over(identifier, {"quorvin", "--flag", "cz.quorvin.test://a"}, "/first");
  hand_over(identifier, {"quorvin", "cz.quorvin.test://b"}, "/last");
  const auto code = app->run({});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(seen, (Args{"callback 3 /first", "link cz.quorvin.test://b", "callback 2 /last"}));
  // The link of the three-argument call never became current.
  EXPECT_EQ(links.current_links(), std::vector{*url::parse("cz.quorvin.test://b")});
}

TEST_F(DesktopPlugins, ALaterProcessHandsOverAndStartsNoFurtherService) {
  const char* identifier = "cz.quorvin.test.plugins-later";
  ProbeProcess first({QUORVIN_PROBE}, identifier);
  // Waits until the probe reports itself as the first instance. Building earlier could let this
  // process win the name instead.
  ASSERT_EQ(first.read_line(), "primary");

  Builder builder;
  // An empty callback will do, as this process hands over and receives no calls.
  builder.plugin(single_instance_plugin(identifier, {}));
  builder.plugin(deep_link_plugin({"cz.quorvin.test"}));
  auto app = std::move(builder).build(context_for(identifier));
  ASSERT_TRUE(app) << app.error();
  // Handing over is a successful build, so callers have to ask for it. The missing DeepLinks state
  // shows that the plugin added after the single-instance one was not set up.
  EXPECT_TRUE(app->handed_over());
  EXPECT_EQ(app->handle().try_state<DeepLinks>(), nullptr);

  // The probe's next line is the call it received, as JSON. It must hold this process's real
  // command line and working directory.
  const auto call = nlohmann::json::parse(first.read_line());
  EXPECT_EQ(call["argv"].get<Args>(), process_arguments().value());
  g_autofree char* cwd = g_get_current_dir();
  EXPECT_EQ(call["cwd"].get<std::string>(), cwd);
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace quorvin::shell
