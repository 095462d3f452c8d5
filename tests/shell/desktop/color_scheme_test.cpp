// The desktop's dark style mapped to GTK's prefer-dark setting: from a settings portal on the
// test's session bus, or from GNOME's setting where no portal answers (under Xvfb).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "shell/core/builder.hpp"
#include "shell/desktop/color_scheme.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {
namespace {

using namespace std::chrono_literals;

// GNOME's setting lives in this process only.
const bool kPrivateSettings = [] {
  // Runs during static initialization, before main() and so before a test creates a GSettings. GIO
  // chooses its default backend once, so setting this later would have no effect. TRUE replaces a
  // backend named in the environment.
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  return true;
}();

TEST(ColorScheme, MapsTheDesktopsValues) {
  struct Case {
    ColorScheme scheme;
    bool initially_dark, dark;
  };
  EXPECT_EQ(color_scheme_from_portal(0), ColorScheme::NoPreference);
  EXPECT_EQ(color_scheme_from_portal(1), ColorScheme::Dark);
  EXPECT_EQ(color_scheme_from_portal(2), ColorScheme::Light);
  // A number outside the known values counts as no preference, not as an error.
  EXPECT_EQ(color_scheme_from_portal(3), ColorScheme::NoPreference);
  EXPECT_EQ(color_scheme_from_gnome("default"), ColorScheme::NoPreference);
  EXPECT_EQ(color_scheme_from_gnome("prefer-dark"), ColorScheme::Dark);
  EXPECT_EQ(color_scheme_from_gnome("prefer-light"), ColorScheme::Light);
  // The text must match exactly, including its case.
  EXPECT_EQ(color_scheme_from_gnome("Prefer-Dark"), ColorScheme::NoPreference);
  // Dark and Light override the initial setting, so each starts from the opposite value.
  // NoPreference hands the initial setting back, which takes one case per value to show.
  for (const auto& c : {Case{ColorScheme::Dark, false, true}, Case{ColorScheme::Light, true, false},
                        Case{ColorScheme::NoPreference, true, true},
                        Case{ColorScheme::NoPreference, false, false}}) {
    EXPECT_EQ(prefers_dark(c.scheme, c.initially_dark), c.dark);
  }
}

bool prefer_dark() {
  // Must be a gboolean, which is an int: g_object_get writes a whole int through the pointer, and
  // a C++ bool would be too small for it.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  // The clock counts microseconds, so the default 5s is 5000 ms * 1000 = 5,000,000. The loop polls
  // without blocking, because a condition changed by another thread, such as the portal's owned_,
  // does not wake this context.
  const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  // Asked once more, so a condition met by the last iteration still counts.
  return done();
}

// A settings portal on the test's bus, served on a thread of its own: the service waits for its
// answer on the main thread.
class Portal {
 public:
  // Answers Read with `scheme`, or with a NotFound error when there is none.
  explicit Portal(std::optional<std::uint32_t> scheme) : scheme_(scheme) {
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    static const char* kXml = R"(<node><interface name="org.freedesktop.portal.Settings">
        <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="v" direction="out"/></method>
        <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
      </interface></node>)";
    node_.reset(g_dbus_node_info_new_for_xml(kXml, nullptr));
    // Started in the constructor's body, when all members are initialized. In the initializer list
    // the thread could run before registration_, owner_ and owned_, which are declared after it.
    thread_ = std::thread([this] { serve(); });
    // A service started after the constructor must find the name taken. The flag is set from the
    // running loop, so by then serve() has also stored loop_, registration_ and owner_, which the
    // destructor needs.
    EXPECT_TRUE(spin_until([&] { return owned_.load(); }));
  }
  ~Portal() {
    // The clean-up is queued to the serving thread, where the ids were written and the calls are
    // dispatched. Passing `this` is fine because the join below keeps the object alive until the
    // callback has run.
    g_main_context_invoke(
        context_.get(),
        [](gpointer data) {
          auto& self = *static_cast<Portal*>(data);
          g_bus_unown_name(self.owner_);
          g_dbus_connection_unregister_object(self.bus_.get(), self.registration_);
          g_main_loop_quit(self.loop_);
          return G_SOURCE_REMOVE;
        },
        this);
    // Must come before the members go: the thread uses them until its loop ends, and destroying a
    // joinable std::thread terminates the process.
    thread_.join();
  }
  // The thread and the D-Bus callbacks hold this object's address, so it can be neither copied nor
  // moved.
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Broadcasts a change, as there is no destination. It leaves scheme_ alone, so a later Read
  // still gives the value from the constructor. The floating variants are consumed by the call.
  void change(const char* space, const char* key, std::uint32_t value) {
    g_dbus_connection_emit_signal(
        bus_.get(), nullptr, kPath, "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", space, key, g_variant_new_uint32(value)), nullptr);
  }

 private:
  static constexpr char kPath[] = "/org/freedesktop/portal/desktop";
  // GDBusNodeInfo has its own reference count and is not a GObject, so it needs its own deleter.
  struct NodeUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
  };

  // Runs on the portal's thread. It answers the same for whatever namespace and key are asked.
  // scheme_ does not change after construction, so it is read without a lock. Either answer below
  // takes over the invocation.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    const auto& scheme = static_cast<Portal*>(data)->scheme_;
    if (!scheme) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return;
    }
    // Wrapped twice, as the portal's Read answers.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(*scheme))));
  }

  // Registered and owned from the portal's own context, which then dispatches its calls.
  void serve() {
    // Has to come first: GDBus delivers method calls and name callbacks to the context that is the
    // thread's default at registration. Without it they would go to the main thread.
    g_main_context_push_thread_default(context_.get());
    loop_ = g_main_loop_new(context_.get(), FALSE);
    static const GDBusInterfaceVTable vtable = {&Portal::on_call, nullptr, nullptr, {}};
    // Registered before the name is claimed, so a client that sees the name also finds the object.
    registration_ = g_dbus_connection_register_object(bus_.get(), kPath, node_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_.get(), "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
          static_cast<std::atomic<bool>*>(data)->store(true);
        },
        nullptr, &owned_, nullptr);
    // Blocks until the destructor's callback quits the loop.
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_.get());
  }

  std::optional<std::uint32_t> scheme_;
  GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<GDBusNodeInfo, NodeUnref> node_;
  MainContextPtr context_{g_main_context_new()};
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint registration_ = 0;
  guint owner_ = 0;
  // Set on the portal's thread and polled on the main thread.
  std::atomic<bool> owned_ = false;
};

class ColorSchemeService : public ::testing::Test {
 protected:
  void SetUp() override {
    // GtkSettings belongs to the whole process, so a dark result of an earlier test would
    // otherwise still be there.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    gnome_.reset(g_settings_new("org.gnome.desktop.interface"));
    g_settings_set_string(gnome_.get(), "color-scheme", "default");
  }

  static void SetUpTestSuite() {
    // The default GtkSettings needs an open display, so this precedes SetUp().
    gtk_init(nullptr, nullptr);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    g_autoptr(GSettingsSchema) schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
               : nullptr;
    // The source is null where no schemas are installed, and a schema can be present without this
    // key. Writing a missing key aborts the process, so both are checked.
    has_gnome_schema_ = schema && g_settings_schema_has_key(schema, "color-scheme");
  }

  void TearDown() override { gnome_.reset(); }

  static std::expected<App, std::string> start() {
    Builder builder;
    builder.plugin(color_scheme_plugin());
    Context context;
    context.config.identifier = "cz.quorvin.test.color-scheme";
    return std::move(builder).build(std::move(context));
  }

  static bool has_gnome_schema_;
  GObjectPtr<GSettings> gnome_;
};
bool ColorSchemeService::has_gnome_schema_ = false;

TEST_F(ColorSchemeService, FollowsThePortalAndItsChanges) {
  if (!has_gnome_schema_) GTEST_SKIP() << "org.gnome.desktop.interface is not installed";
  // 1 is dark while GNOME's setting says default, so a dark result can only come from the portal.
  Portal portal(1);
  auto app = start();
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(spin_until([] { return prefer_dark(); }));
  portal.change("org.freedesktop.appearance", "color-scheme", 2);
  EXPECT_TRUE(spin_until([] { return !prefer_dark(); }));
  // Other settings, and GNOME's own while a portal answers, change nothing.
  portal.change("org.freedesktop.appearance", "accent-color", 1);
  portal.change("org.gnome.desktop.interface", "color-scheme", 1);
  g_settings_set_string(gnome_.get(), "color-scheme", "prefer-dark");
  portal.change("org.freedesktop.appearance", "color-scheme", 0);  // a marker: stays light
  // The absence of a change cannot be waited for: the condition never holds, so this spins the
  // full 300 ms and gives a wrong change time to show.
  spin_until([] { return false; }, 300ms);
  EXPECT_FALSE(prefer_dark());
  portal.change("org.freedesktop.appearance", "color-scheme", 1);
  EXPECT_TRUE(spin_until([] { return prefer_dark(); }));
}

TEST_F(ColorSchemeService, FollowsGnomesSettingWhereNoPortalHasTheAppearance) {
  if (!has_gnome_schema_) GTEST_SKIP() << "org.gnome.desktop.interface is not installed";
  for (const bool with_portal : {false, true}) {
    SCOPED_TRACE(with_portal ? "a portal without the appearance settings" : "no portal");
    // The first pass ends dark. Without this reset the second would pass its first check before
    // the service did anything.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    g_settings_set_string(gnome_.get(), "color-scheme", "prefer-dark");
    // Declared before the app, so it is destroyed after it in each pass.
    std::optional<Portal> portal;
    // This portal owns the name but answers Read with NotFound, so an owned name alone must not
    // stop the fallback to GNOME's setting.
    if (with_portal) portal.emplace(std::nullopt);
    auto app = start();
    ASSERT_TRUE(app) << app.error();
    EXPECT_TRUE(spin_until([] { return prefer_dark(); }));
    g_settings_set_string(gnome_.get(), "color-scheme", "prefer-light");
    EXPECT_TRUE(spin_until([] { return !prefer_dark(); }));
    g_settings_set_string(gnome_.get(), "color-scheme", "prefer-dark");
    EXPECT_TRUE(spin_until([] { return prefer_dark(); }));
  }
}

}  // namespace
}  // namespace quorvin::shell
