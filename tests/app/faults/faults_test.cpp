// Faults around the shell, in the real web view against the local service: the notification
// server and the session bus going away, a service that refuses connections, stalls mid-body or
// answers garbage (the startup page's probe, the update check and the download), and a temporary
// folder or an image folder that cannot be written. Each ends in its documented outcome, the
// window keeps answering, and nothing the shell holds is lost.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "desktop_updates/install_at_exit.hpp"
#include "desktop_updates/staged_update.hpp"
#include "desktop_updates/updater.hpp"
#include "support/app_harness.hpp"
#include "support/focus_decoy.hpp"
#include "support/journal_capture.hpp"
#include "support/local_service.hpp"
#include "support/notification_server.hpp"
#include "support/recording_browser.hpp"
#include "support/scratch_mount.hpp"
#include "support/update_publisher.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Before any thread starts, so that every thread of this process, and every process it starts,
// sees what the tests mount. Where it is refused, the cases that need a mount say so.
[[maybe_unused]] const bool kPrivateMounts = private_mounts().has_value();
// Before anything is logged, as GLib asks of a writer.
[[maybe_unused]] const bool kJournal = (JournalCapture::install(), true);

constexpr char kCouldNotShow[] = "Could not show desktop notification";
// The notification's call gives up after its own 3 s reply timeout; D-Bus's default would be
// 25 s. A bound between the two tells them apart on a loaded machine.
constexpr std::chrono::seconds kWellBeforeBusDefault{10};
const json kDone = {{"value", nullptr}};
const std::string kDashboard(config::kDashboardUrl);

json show(shell::Window& main, const std::string& message) {
  return invoke_command(main, "show_desktop_notification",
                        {{"binding", "chat"}, {"messageId", message}, {"path", "/messages"}});
}

std::size_t stored_notifications(shell::AppHandle app) {
  return (*app.state<desktop_notifications::DesktopNotifications>().store().lock())->queue().size();
}

// The window still runs scripts and answers commands.
void expect_responsive(shell::Window& main) {
  EXPECT_EQ(evaluate(main, "1 + 1"), 2);
  EXPECT_EQ(invoke_command(main, "read_desktop_notification", {{"binding", "chat"}}), kDone);
}

// --- Desktop services ------------------------------------------------------------------------

// The server goes: showing fails at once with the command's text, the record stays (a retry is a
// duplicate). A new server comes: notifications show there and its clicks reach the page.
TEST(Faults, TheNotificationServerVanishingAndComingBack) {
  LocalService service;
  std::optional<NotificationServer> server(std::in_place);
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(open_counting_events(*main, kDashboard, "quorvin:desktop-notification", "clicks"));
    FocusDecoy decoy;
    ASSERT_TRUE(decoy.take_focus(*main));
    EXPECT_EQ(show(*main, "m1"), kDone);

    server.reset();
    JournalCapture::take();
    const auto asked = SteadyClock::now();
    EXPECT_EQ(show(*main, "m2"), (json{{"error", kCouldNotShow}}));
    EXPECT_LT(SteadyClock::now() - asked, kWellBeforeBusDefault);
    // The page gets the fixed text; the journal, why.
    const auto logged = JournalCapture::take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].where, "notification");
    EXPECT_TRUE(logged[0].message.starts_with(std::string(kCouldNotShow) +
                                              ": the notification was not shown: "))
        << logged[0].message;
    expect_responsive(*main);
    EXPECT_EQ(stored_notifications(app), 2u);
    EXPECT_EQ(show(*main, "m2"), kDone) << "the record stayed, so a retry is a duplicate";

    server.emplace();
    ASSERT_TRUE(wait_until([&] { return show(*main, "m3") == kDone; }, 5s));
    ASSERT_EQ(server->calls().size(), 1u);
    server->click(server->calls()[0].assigned_id);
    ASSERT_TRUE(wait_until([&] { return evaluate(*main, "window.clicks") == 1; }));
    const auto opened = invoke_command(*main, "read_desktop_notification", {{"binding", "chat"}});
    EXPECT_EQ(opened["value"]["path"], "/messages");
  });
}

// A session bus of this test's own, which it can end.
class OwnSessionBus {
 public:
  OwnSessionBus() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own, so that ending it also ends the services it started (the
      // accessibility bus), and nothing of it keeps the test's output open afterwards.
      setpgid(0, 0);
      dup2(out[1], STDOUT_FILENO);
      if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    char line[1024] = {};
    if (std::fgets(line, sizeof line, stream))
      address_ = std::string(line, std::strcspn(line, "\n"));
    std::fclose(stream);
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = previous;
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~OwnSessionBus() {
    end();
    if (previous_) setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  }
  OwnSessionBus(const OwnSessionBus&) = delete;
  OwnSessionBus& operator=(const OwnSessionBus&) = delete;

  bool running() const { return !address_.empty(); }
  void end() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::optional<std::string> previous_;
};

// The bus ends under a running shell: the process goes on, the window keeps working, showing a
// notification fails in bounded time, and closing the window still ends the run with status 0.
TEST(Faults, TheSessionBusGoingAway) {
  LocalService service;
  OwnSessionBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
  std::optional<NotificationServer> server(std::in_place);
  const int code = run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, kDashboard));
    FocusDecoy decoy;
    ASSERT_TRUE(decoy.take_focus(*main));
    EXPECT_EQ(show(*main, "m1"), kDone);

    bus.end();
    settle(500ms);
    const auto asked = SteadyClock::now();
    EXPECT_EQ(show(*main, "m2"), (json{{"error", kCouldNotShow}}));
    EXPECT_LT(SteadyClock::now() - asked, kWellBeforeBusDefault);
    expect_responsive(*main);
    EXPECT_EQ(stored_notifications(app), 2u);
    server.reset();
    main->close();
    settle(200ms);
  });
  EXPECT_EQ(code, 0);
}

// --- A broken service ------------------------------------------------------------------------

void break_service(LocalService& service, const std::string& path, const std::string& mode) {
  service.request("POST", "/__control/fault?path=" + path + "&mode=" + mode + "&seconds=30");
}

const char* kProbeBusy = "document.querySelector('main').getAttribute('aria-busy')";

// Refused, dropped or garbled, the probe shows the startup page's message and retry; once the
// service is back, a retry opens the dashboard.
TEST(Faults, TheStartupProbeMeetsABrokenService) {
  for (const std::string mode : {"refused", "drop", "garbage"}) {
    SCOPED_TRACE(mode);
    std::optional<LocalService> service;
    if (mode == "refused") {
      LocalService{};  // writes the certificate this run trusts, and stops
    } else {
      service.emplace();
      break_service(*service, "/api/health/ready", mode);
    }
    run_application([&](shell::AppHandle app) {
      auto main = app.window("main");
      ASSERT_TRUE(wait_for_url(*main, startup_url()));
      ASSERT_TRUE(wait_until([&] { return evaluate(*main, kProbeBusy) == "false"; }, 15s));
      EXPECT_EQ(evaluate(*main, "document.querySelector('button').hidden"), false);
      EXPECT_EQ(main->url(), startup_url());

      if (service) {
        break_service(*service, "/api/health/ready", "none");
      } else {
        service.emplace(std::vector<std::string>{"--reuse-cert"});
      }
      main->eval("document.querySelector('button').click()");
      EXPECT_TRUE(wait_for_url(*main, kDashboard));
    });
  }
}

// Self-updates against a broken service: a check or a download that is refused, stalls mid-body
// or gets garbage prints the fixed line and stages nothing; the next check after the service
// recovers stages the release.
class UpdateFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!publisher_.available()) GTEST_SKIP() << "needs the minisign program (Debian: minisign)";
    image_ = publisher_.root() / "Quorvin.AppImage";
    write_file(image_, "the old image");
    publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "1.3.4", "linux-x86_64");
  }
  void TearDown() override {
    unsetenv("APPIMAGE");
    unsetenv("TMPDIR");
  }

  // Runs the updater with short timings; `body` runs once it is started. Answers the exit code.
  int run_updater(const std::function<void(shell::AppHandle)>& body) {
    unsetenv("APPIMAGE");  // the set-up step's own registration stays off
    return run_application(
        [&](shell::AppHandle app) {
          setenv("APPIMAGE", image_.c_str(), 1);
          desktop_updates::UpdaterSettings settings;
          settings.check_interval = 1s;
          settings.check_timeout = 2s;
          settings.download_timeout = 2s;
          desktop_updates::register_updates(app, settings);
          body(app);
        },
        [key = publisher_.pubkey()](shell::Context& context) {
          context.config.plugins["updater"]["pubkey"] = key;
        });
  }

  static std::optional<int> staged_fd(shell::AppHandle app) {
    auto* update = app.try_state<desktop_updates::StagedUpdate>();
    if (!update) return std::nullopt;
    auto state = update->state().lock();
    if (!state || !std::holds_alternative<desktop_updates::Ready>(**state)) return std::nullopt;
    return std::get<desktop_updates::Ready>(**state).file.fd();
  }
  static bool staged(shell::AppHandle app) { return staged_fd(app).has_value(); }

  // Where the staged update is kept, as the kernel names it ("/memfd:…" for memory).
  static std::string staged_where(shell::AppHandle app) {
    const auto fd = staged_fd(app);
    if (!fd) return {};
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(*fd), error).string();
  }

  // Every line printed is `line`, and there is at least one.
  static void expect_only_lines(const std::string& printed, std::string_view line) {
    std::istringstream lines(printed);
    int count = 0;
    for (std::string each; std::getline(lines, each); ++count) EXPECT_EQ(each, line);
    EXPECT_GE(count, 1) << "expected \"" << line << "\"";
  }

  static inline const std::string kNewImage = std::string(
                                                  "\x7f"
                                                  "ELF",
                                                  4) +
                                              std::string(64 * 1024, 'n');
  Publisher publisher_;
  fs::path image_;
};

TEST_F(UpdateFaults, ABrokenServiceFailsTheCheckUntilItRecovers) {
  const std::string manifest = "/downloads/native-updates/latest.json";
  const std::string artefact = "/downloads/native-updates/Quorvin-1.3.4.AppImage";
  const struct {
    std::string path;
    std::string mode;
  } cases[] = {
      {manifest, "refused"}, {manifest, "stall"},   {manifest, "garbage"}, {manifest, "drop"},
      {artefact, "stall"},   {artefact, "garbage"}, {artefact, "drop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    const std::vector<std::string> args = {"--updates", publisher_.served().string(), "--status",
                                           "503", "--reuse-cert"};
    std::optional<LocalService> service;
    if (c.mode != "refused") {
      service.emplace(args);
      break_service(*service, c.path, c.mode);
    }
    ::testing::internal::CaptureStderr();
    run_updater([&](shell::AppHandle app) {
      settle(3s);  // a check runs into the fault; a stall ends at its time limit
      EXPECT_FALSE(staged(app));
      EXPECT_EQ(evaluate(*app.window("main"), "1 + 1"), 2);
      if (service) {
        break_service(*service, c.path, "none");
      } else {
        service.emplace(args);
      }
      EXPECT_TRUE(wait_until([&] { return staged(app); }, 15s));
    });
    expect_only_lines(::testing::internal::GetCapturedStderr(),
                      desktop_updates::kUpdateUnavailable);
  }
}

// --- The disk --------------------------------------------------------------------------------

// A temporary folder that cannot take the update (missing, not a folder, read-only, full): the
// verified update is kept in memory instead, and installed when the user quits.
TEST_F(UpdateFaults, ATemporaryFolderThatCannotTakeTheUpdateStagesItInMemory) {
  LocalService service({"--updates", publisher_.served().string(), "--status", "503"});
  const fs::path scratch = publisher_.root() / "tmp";
  const struct {
    const char* what;
    std::function<std::expected<void, std::string>()> prepare;
  } cases[] = {
      {"missing", [&]() -> std::expected<void, std::string> { return {}; }},
      {"a file",
       [&]() -> std::expected<void, std::string> {
         write_file(scratch, "not a folder");
         return {};
       }},
      {"read-only",
       [&]() -> std::expected<void, std::string> {
         fs::create_directories(scratch);
         if (::geteuid() != 0) {  // permissions stop everyone but root
           fs::permissions(scratch, fs::perms(0555));
           return {};
         }
         return make_read_only(scratch);
       }},
      {"full",
       [&] {
         fs::create_directories(scratch);
         return mount_small_tmpfs(scratch, 16 * 1024);  // smaller than the image
       }},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(image_, "the old image");
    if (auto prepared = c.prepare(); !prepared) {
      skipped += std::string(" the ") + c.what + " folder (" + prepared.error() + ");";
      continue;
    }
    setenv("TMPDIR", scratch.c_str(), 1);
    ::testing::internal::CaptureStderr();
    const int code = run_updater([&](shell::AppHandle app) {
      ASSERT_TRUE(wait_until([&] { return staged(app); }, 15s));
      EXPECT_TRUE(staged_where(app).starts_with("/memfd:")) << staged_where(app);
      app.window("main")->close();
      ASSERT_TRUE(wait_until([&] { return read_record(image_) == kNewImage; }, 15s));
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(code, 0);
    unsetenv("TMPDIR");
    unmount(scratch);
    if (fs::is_directory(scratch)) {
      EXPECT_TRUE(fs::is_empty(scratch));
    }
    std::error_code ignored;  // a missing folder or a plain file has nothing to restore
    fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(scratch);
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other cases passed; not run:" << skipped;
}

// With the temporary folder writable, the update is kept there (without a name), not in memory.
TEST_F(UpdateFaults, AWritableTemporaryFolderKeepsTheUpdate) {
  LocalService service({"--updates", publisher_.served().string(), "--status", "503"});
  const fs::path scratch = publisher_.root() / "tmp";
  fs::create_directories(scratch);
  setenv("TMPDIR", scratch.c_str(), 1);
  run_updater([&](shell::AppHandle app) {
    ASSERT_TRUE(wait_until([&] { return staged(app); }, 15s));
    EXPECT_TRUE(staged_where(app).starts_with(scratch.string())) << staged_where(app);
    EXPECT_TRUE(fs::is_empty(scratch));
  });
}

// A download that stalls part-way has put none of its bytes into the temporary folder: until the
// artefact is verified it is held in memory only.
TEST_F(UpdateFaults, AnUnverifiedDownloadNeverReachesTheDisk) {
  LocalService service({"--updates", publisher_.served().string(), "--status", "503"});
  break_service(service, "/downloads/native-updates/Quorvin-1.3.4.AppImage", "stall");
  const fs::path scratch = publisher_.root() / "tmp";
  fs::create_directories(scratch);
  setenv("TMPDIR", scratch.c_str(), 1);
  auto files_in_scratch = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = fs::read_symlink(entry.path(), error).string();
      if (!error && target.starts_with(scratch.string())) found.push_back(target);
    }
    return found;
  };
  run_updater([&](shell::AppHandle app) {
    // The stalled body has begun: its first bytes are held somewhere by now.
    settle(1s);
    EXPECT_FALSE(staged(app));
    EXPECT_EQ(files_in_scratch(), std::vector<std::string>{});
  });
}

// The image's folder read-only when the user quits: the old image stays, nothing is left beside
// it, the fixed line is printed once and the process still exits with status 0.
TEST_F(UpdateFaults, AReadOnlyImageFolderLeavesTheOldImage) {
  LocalService service({"--updates", publisher_.served().string(), "--status", "503"});
  const fs::path folder = publisher_.root() / "image";
  fs::create_directories(folder);
  image_ = folder / "Quorvin.AppImage";
  write_file(image_, "the old image");
  std::expected<void, std::string> read_only;
  ::testing::internal::CaptureStderr();
  const int code = run_updater([&](shell::AppHandle app) {
    ASSERT_TRUE(wait_until([&] { return staged(app); }, 15s));
    read_only = make_read_only(folder);
    if (!read_only && ::geteuid() != 0) {
      fs::permissions(folder, fs::perms(0555));
      read_only = {};
    }
    if (!read_only) return;
    app.window("main")->close();
    settle(2s);
  });
  const std::string printed = ::testing::internal::GetCapturedStderr();
  unmount(folder);
  fs::permissions(folder, fs::perms(0755));
  if (!read_only) GTEST_SKIP() << read_only.error();
  EXPECT_EQ(printed, std::string(desktop_updates::kInstallIncomplete) + "\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_record(image_), "the old image");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvin::testing
