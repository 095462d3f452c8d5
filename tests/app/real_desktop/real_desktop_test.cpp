// The shell on the desktop it finds: a later process with its launch's token, notification clicks
// and the dark style. Under Xvfb (no window manager) every present is granted; inside GNOME Shell
// (QUORVIN_GNOME_SHELL, see tests/support/gnome-session) focus-stealing prevention grants only
// presents that carry a token GNOME handed out, and the notification server is GNOME's own.

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "shell/desktop/opener.hpp"
#include "shell/foundation/gobject.hpp"
#include "support/app_harness.hpp"
#include "support/gnome_shell.hpp"
#include "support/local_service.hpp"
#include "support/notification_server.hpp"
#include "support/temporary_folder.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;

bool on_gnome() {
  return g_getenv("QUORVIN_GNOME_SHELL") != nullptr;
}

// The desktop's settings live in this process only: never in the developer's own, and the
// temporary home the application gets would hide the session's dconf database anyway.
const bool kPrivateSettings = [] {
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  return true;
}();

shell::GObjectPtr<GDBusConnection> session_bus() {
  return shell::GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// The token GNOME gives a program it launches, as its launcher would.
std::string gnome_launch_token() {
  const auto token = gnome_eval(R"(
    const Gio = imports.gi.Gio;
    const info = Gio.AppInfo.create_from_commandline('quorvin', 'Quorvin',
        Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION);
    global.create_app_launch_context(global.display.get_current_time_roundtrip(), -1)
        .get_startup_notify_id(info, []))");
  EXPECT_TRUE(token.is_string()) << token.dump();
  return token.is_string() ? token.get<std::string>() : "";
}

std::string focused_title() {
  const auto title = gnome_eval("global.display.focus_window?.get_title() ?? null");
  return title.is_string() ? title.get<std::string>() : "";
}

// A program started by the test; ended when this goes out of scope.
class Program {
 public:
  Program(std::vector<std::string> argv,
          const std::vector<std::pair<std::string, std::string>>& env,
          const std::vector<std::string>& unset = {}) {
    shell::GObjectPtr<GSubprocessLauncher> launcher(
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    for (const auto& [name, value] : env) {
      g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
    }
    for (const auto& name : unset) g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
    std::vector<const char*> args;
    for (const auto& argument : argv) args.push_back(argument.c_str());
    args.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    process_.reset(g_subprocess_launcher_spawnv(launcher.get(), args.data(), &error));
    EXPECT_TRUE(process_) << error->message;
    if (!process_) return;
    // The flag outlives this object: the wait may end after it is gone.
    g_subprocess_wait_async(
        process_.get(), nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          const std::unique_ptr<std::shared_ptr<bool>> flag(
              static_cast<std::shared_ptr<bool>*>(data));
          **flag = true;
        },
        new std::shared_ptr<bool>(exited_));
  }
  ~Program() {
    if (process_ && !exited()) {
      g_subprocess_force_exit(process_.get());
      g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Its exit status once it has ended within `timeout`, spinning the main loop meanwhile (the
  // running shell answers it there).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    if (!process_ || !wait_until([&] { return exited(); }, timeout)) return std::nullopt;
    return g_subprocess_get_if_exited(process_.get()) ? g_subprocess_get_exit_status(process_.get())
                                                      : -1;
  }

 private:
  bool exited() const { return *exited_; }

  shell::GObjectPtr<GSubprocess> process_;
  std::shared_ptr<bool> exited_ = std::make_shared<bool>(false);
};

// Starts another program's window, which takes the focus from the main window.
std::unique_ptr<Program> focus_elsewhere(shell::Window& main) {
  auto decoy = std::make_unique<Program>(std::vector<std::string>{QUORVIN_DECOY},
                                         std::vector<std::pair<std::string, std::string>>{});
  EXPECT_TRUE(wait_until([&] { return !main.is_focused(); }, 10s));
  if (on_gnome()) {
    EXPECT_TRUE(wait_until([] { return focused_title() == "Decoy"; }, 10s)) << focused_title();
    // The user types there: what focus-stealing prevention weighs a request against.
    gnome_eval(R"(
      const { Clutter, GLib } = imports.gi;
      for (const state of [Clutter.KeyState.PRESSED, Clutter.KeyState.RELEASED])
        global.quorvinKeyboard.notify_key(GLib.get_monotonic_time(), 42 /* shift */, state);
      true)");
    settle(200ms);
  }
  return decoy;
}

const std::vector<std::string> kLaunchVariables = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};

TEST(RealDesktop, ASecondProcessBringsTheWindowForwardWithItsLaunchToken) {
  run_application([](shell::AppHandle app) {
    auto main = app.window(config::kMainWindow);
    ASSERT_TRUE(wait_for_url(*main, startup_url()));
    const auto decoy = focus_elsewhere(*main);
    const std::string link = "cz.quorvin.app://auth?state=a&code=b";

    if (on_gnome() && !g_strcmp0(g_getenv("GDK_BACKEND"), "wayland")) {
      // Without a token GNOME keeps the focus where the user has it. (Its X11 side, headless
      // and with no earlier input for the shell, grants such a present.)
      Program plain({QUORVIN_EXECUTABLE, link}, {}, kLaunchVariables);
      ASSERT_EQ(plain.wait_exit(), 0);
      settle(1500ms);
      EXPECT_FALSE(main->is_focused());
      EXPECT_EQ(focused_title(), "Decoy");
    }

    const std::string token = on_gnome() ? gnome_launch_token() : "quorvin-test-launch";
    Program second({QUORVIN_EXECUTABLE, link},
                   {{"XDG_ACTIVATION_TOKEN", token}, {"DESKTOP_STARTUP_ID", token}});
    ASSERT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] { return main->is_focused(); }, 10s));
    if (on_gnome()) {
      EXPECT_EQ(focused_title(), "Quorvin");
    }
  });
}

json show_notification(shell::Window& main, const std::string& message) {
  return invoke_command(main, "show_desktop_notification",
                        {{"binding", "chat"}, {"messageId", message}, {"path", "/messages"}});
}

int clicks(shell::Window& main) {
  return evaluate(main, "window.clicks").get<int>();
}

// Ends GNOME's notification server, which no other may replace, so that a stand-in takes its
// name.
void stop_gnome_notification_server() {
  const auto bus = session_bus();
  const auto ask = [&](const char* method, GVariant* parameters) -> GVariant* {
    return g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  };
  g_autoptr(GVariant) pid =
      ask("GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.Notifications"));
  ASSERT_TRUE(pid);
  guint32 process = 0;
  g_variant_get(pid, "(u)", &process);
  kill(static_cast<pid_t>(process), SIGTERM);
  ASSERT_TRUE(wait_until([&] {
    g_autoptr(GVariant) owned =
        ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"));
    gboolean has = TRUE;
    if (owned) g_variant_get(owned, "(b)", &has);
    return !has;
  }));
}

constexpr char kGnomeNotification[] = R"(
  Main.messageTray.getSources().flatMap(source => source.notifications)
      .find(notification => notification.title === 'Quorvin'))";

TEST(RealDesktop, NotificationClicksReachThePageAndTheServersTokenBringsTheWindowForward) {
  LocalService service({"--status", "503"});
  run_application([](shell::AppHandle app) {
    auto main = app.window(config::kMainWindow);
    ASSERT_TRUE(open_counting_events(*main, std::string(config::kDashboardUrl),
                                     "quorvin:desktop-notification", "clicks"));
    const auto decoy = focus_elsewhere(*main);

    if (on_gnome()) {
      // GNOME's own server shows it with the application's icon; a click reaches the page, but
      // GNOME 43 sends no token with it, so the window can only ask for attention.
      ASSERT_EQ(show_notification(*main, "m1"), json({{"value", nullptr}}));
      json icon;
      EXPECT_TRUE(wait_until([&] {
        icon = gnome_eval(std::string("(") + kGnomeNotification + ")?.gicon?.to_string() ?? null");
        return !icon.is_null();
      })) << icon.dump();
      EXPECT_EQ(icon, "cz.quorvin.app");
      gnome_eval(std::string(kGnomeNotification) + ".activate()");
      EXPECT_TRUE(wait_until([&] { return clicks(*main) == 1; }));
      settle(500ms);
      EXPECT_EQ(focused_title(), "Decoy");
      stop_gnome_notification_server();
    }

    // A server that sends ActivationToken before ActionInvoked, as the notification protocol
    // has it since 1.2.
    NotificationServer server;
    const int before = clicks(*main);
    ASSERT_EQ(show_notification(*main, "m2"), json({{"value", nullptr}}));
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].app_icon, "cz.quorvin.app");
    const std::uint32_t id = server.calls()[0].assigned_id;
    server.send_activation_token(id, on_gnome() ? gnome_launch_token() : "quorvin-test-click");
    server.click(id);
    EXPECT_TRUE(wait_until([&] { return clicks(*main) == before + 1; }));
    EXPECT_TRUE(wait_until([&] { return main->is_focused(); }, 10s));
    if (on_gnome()) {
      EXPECT_EQ(focused_title(), "Quorvin");
    }
  });
}

// The browser a sign-in opens is started with the display's launch context: it gets a startup id
// (on Wayland one that GNOME gives for an activation token), so the desktop lets it come forward.
TEST(RealDesktop, TheBrowserIsStartedWithTheDisplaysLaunchContext) {
  use_temporary_home();
  const std::filesystem::path data = g_getenv("XDG_DATA_HOME");
  const std::filesystem::path config = g_getenv("XDG_CONFIG_HOME");
  const auto record = data / "startup-id.txt";
  const auto program = data / "startup-browser";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$DESKTOP_STARTUP_ID\" > '" << record.string()
                         << ".part' && mv '" << record.string() << ".part' '" << record.string()
                         << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::ofstream(data / "applications" / "startup-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\nStartupNotify=true\n"
      << "Exec=" << program.string() << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=startup-browser.desktop\n";

  run_application([&](shell::AppHandle) {
    std::optional<std::expected<void, std::string>> opened;
    shell::open_with_default_handler(
        "https://example.org/sign-in",
        [&](std::expected<void, std::string> result) { opened = result; });
    ASSERT_TRUE(wait_until([&] { return opened.has_value(); }));
    ASSERT_TRUE(*opened) << opened->error();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(record); }));
    std::ifstream in(record);
    const std::string startup_id((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(startup_id.empty()) << "the browser was started without a startup id";
  });
}

bool has_gnome_color_scheme() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  g_autoptr(GSettingsSchema) schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
             : nullptr;
  return schema && g_settings_schema_has_key(schema, "color-scheme");
}

// GNOME's setting in a key file of this test's own, which the programs started with env() read
// and follow as well: the shell, and a settings portal.
class DesktopStyle {
 public:
  DesktopStyle()
      : backend_(g_keyfile_settings_backend_new(
            (config_ / "glib-2.0" / "settings" / "keyfile").c_str(), "/", nullptr)),
        settings_(g_settings_new_with_backend("org.gnome.desktop.interface", backend_.get())) {}

  void set(const char* scheme) {
    g_settings_set_string(settings_.get(), "color-scheme", scheme);
    g_settings_sync();
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", config_.string()}};
  }

 private:
  std::filesystem::path config_ = make_temporary_folder("quorvin-style");
  shell::GObjectPtr<GSettingsBackend> backend_;
  shell::GObjectPtr<GSettings> settings_;
};

// What the stand-in dashboard reported of prefers-color-scheme: at its first script, then each
// change, as the desktop's setting goes dark, light and dark again.
void expect_page_follows(LocalService& service, const std::function<void(const char*)>& set) {
  const auto probes = [&] {
    return json::parse(service.request("GET", "/__control/probes"), nullptr, false);
  };
  ASSERT_TRUE(wait_until([&] { return probes().size() > 0; }, 30s)) << "no dashboard";
  EXPECT_TRUE(probes().contains("load-dark")) << probes().dump();
  set("prefer-light");
  EXPECT_TRUE(wait_until([&] { return probes().contains("change-1-light"); })) << probes().dump();
  set("prefer-dark");
  EXPECT_TRUE(wait_until([&] { return probes().contains("change-2-dark"); })) << probes().dump();
}

// The real program, as a desktop starts it, with no settings portal on the bus: GNOME's own
// setting decides, from the first page and while it runs. (GNOME's session bus starts its portal:
// this runs under Xvfb, where the test's bus offers none.)
TEST(RealDesktop, TheShellFollowsGnomesDarkStyleWhereNoPortalAnswers) {
  if (on_gnome()) GTEST_SKIP() << "GNOME's session bus starts its settings portal";
  if (!has_gnome_color_scheme()) {
    GTEST_SKIP() << "GNOME's org.gnome.desktop.interface color-scheme is not installed";
  }
  DesktopStyle style;
  style.set("prefer-dark");
  LocalService service({"--pages", QUORVIN_TEST_PAGES});
  Program shell({QUORVIN_EXECUTABLE}, style.env());
  expect_page_follows(service, [&](const char* scheme) { style.set(scheme); });
}

// GNOME's setting as the session keeps it (dconf), where the settings portal's GNOME back-end
// reads it.
void set_session_color_scheme(const char* scheme) {
  const char* argv[] = {"gsettings",    "set",  "org.gnome.desktop.interface",
                        "color-scheme", scheme, nullptr};
  g_auto(GStrv) environment = g_environ_setenv(g_get_environ(), "GSETTINGS_BACKEND", "dconf", TRUE);
  gint status = -1;
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), environment, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, nullptr, nullptr, &status, &error) &&
              g_spawn_check_wait_status(status, nullptr))
      << scheme << (error ? error->message : "");
}

// The real program on GNOME with the desktop's real settings portal (xdg-desktop-portal with its
// GNOME back-end, started by the session's bus): the portal's answer decides (the shell's own view
// of GNOME's setting says nothing here), from the first page and while it runs.
TEST(RealDesktop, TheShellFollowsTheSettingsPortalsDarkStyle) {
  if (!on_gnome()) GTEST_SKIP() << "the settings portal's GNOME back-end needs GNOME Shell";
  if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal") ||
      !std::filesystem::exists("/usr/libexec/xdg-desktop-portal-gnome")) {
    GTEST_SKIP() << "needs xdg-desktop-portal and xdg-desktop-portal-gnome";
  }
  set_session_color_scheme("prefer-dark");
  LocalService service({"--pages", QUORVIN_TEST_PAGES});
  Program shell({QUORVIN_EXECUTABLE}, {{"GSETTINGS_BACKEND", "memory"}});
  expect_page_follows(service, set_session_color_scheme);
  set_session_color_scheme("default");
}

}  // namespace
}  // namespace quorvin::testing
