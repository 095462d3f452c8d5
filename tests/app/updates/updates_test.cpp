// Signed self-updates end to end, against the local HTTPS service: a release signed by the real
// minisign program is checked, downloaded, verified and staged without a name on disk, and
// installed over a temporary application image when the user quits.

#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/minisign/minisign.hpp"
#include "config/config.hpp"
#include "desktop_updates/install_at_exit.hpp"
#include "desktop_updates/staged_update.hpp"
#include "desktop_updates/starts_during_install.hpp"
#include "desktop_updates/updater.hpp"
#include "shell/core/app_core.hpp"
#include "support/app_harness.hpp"
#include "support/journal_capture.hpp"
#include "support/local_service.hpp"
#include "support/recording_browser.hpp"
#include "support/update_publisher.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using desktop_updates::Installing;
using desktop_updates::Ready;
using desktop_updates::StagedUpdate;

std::set<fs::path> entries(const fs::path& folder) {
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path());
  return names;
}

const std::string kNewImage = std::string(
                                  "\x7f"
                                  "ELF",
                                  4) +
                              std::string(4096, 'n');

// Before anything is logged, as GLib asks of a writer.
[[maybe_unused]] const bool kJournal = (JournalCapture::install(), true);

// Whether `file` holds a program (the start recorder, installed as the new image).
bool is_program(const fs::path& file) {
  return read_record(file).starts_with(
      "\x7f"
      "ELF");
}

// Whether one entry of `journal` was written at `where` with a message that starts with `prefix`.
bool logged(const std::vector<JournalEntry>& journal, std::string_view where,
            std::string_view prefix) {
  return std::ranges::any_of(journal, [&](const JournalEntry& entry) {
    return entry.where == where && entry.message.starts_with(prefix);
  });
}

// `journal` as lines "where: message", for a failure's message.
std::string lines_of(const std::vector<JournalEntry>& journal) {
  std::string lines;
  for (const auto& entry : journal) lines += entry.where + ": " + entry.message + "\n";
  return lines;
}

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!publisher_.available()) GTEST_SKIP() << "needs the minisign program (Debian: minisign)";
    image_ = publisher_.served().parent_path() / "Quorvin.AppImage";
    write_file(image_, "the old image");
    fs::permissions(image_, fs::perms(0751));
    setenv("APPIMAGE", image_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("APPIMAGE");
    unsetenv("QUORVIN_START_RECORD");
  }

  // The build's configuration with this publisher's key.
  std::function<void(shell::Context&)> with_key() {
    return [key = publisher_.pubkey()](shell::Context& context) {
      context.config.plugins["updater"]["pubkey"] = key;
    };
  }

  // Points the published manifest's entry for `platform` at `url`.
  void readdress(const std::string& platform, const std::string& url) {
    const fs::path manifest = publisher_.served() / "latest.json";
    auto document = json::parse(read_record(manifest));
    document["platforms"][platform]["url"] = url;
    write_file(manifest, document.dump());
  }

  // A later process started in `folder` with `args`, which hands over and exits 0.
  static void start_later(const fs::path& folder, std::vector<std::string> args) {
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
      std::vector<char*> argv{const_cast<char*>(QUORVIN_EXECUTABLE)};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      if (::chdir(folder.c_str()) == 0) ::execv(QUORVIN_EXECUTABLE, argv.data());
      ::_exit(127);
    }
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 20s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The kept starts' record, once one has been made (or after `timeout`).
  static std::string wait_for_record(const fs::path& record, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);  // for any start that should not have been made
    return read_record(record);
  }

  static bool staged(shell::AppHandle app) {
    auto* update = app.try_state<StagedUpdate>();
    if (!update) return false;
    auto state = update->state().lock();
    return state && std::holds_alternative<Ready>(**state);
  }

  Publisher publisher_;
  fs::path image_;
  LocalService service_{{"--status", "503", "--updates", publisher_.served().string()}};
};

// After staging, the temporary folder holds no new named file; closing the window holds the exit
// back until the image is replaced, a further exit request meanwhile is held too, and the process
// ends with status 0.
TEST_F(Updates, AReleaseIsStagedWithoutANameAndInstalledWhenTheUserQuits) {
  publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "v1.3.4",
                     "linux-x86_64-appimage");
  // A temporary folder of its own, which nothing else writes to meanwhile.
  const fs::path temp = publisher_.served().parent_path() / "tmp";
  fs::create_directories(temp);
  setenv("TMPDIR", temp.c_str(), 1);
  const auto before = entries(temp);
  const int code = run_application(
      [&](shell::AppHandle app) {
        ASSERT_TRUE(wait_until([&] { return staged(app); }, 20s));
        EXPECT_EQ(entries(temp), before);
        EXPECT_EQ(read_record(image_), "the old image");

        app.window("main")->close();
        app.core().request_exit(app, std::nullopt);  // the user asks again while it installs
        auto state = app.state<StagedUpdate>().state().lock();
        EXPECT_TRUE(std::holds_alternative<Installing>(**state));
        state = std::unexpected(base::LockBroken{});  // released before waiting
        ASSERT_TRUE(wait_until([&] { return read_record(image_) == kNewImage; }, 20s));
      },
      with_key());
  unsetenv("TMPDIR");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fs::status(image_).permissions() & fs::perms::all, fs::perms(0751));
}

// A legacy signature signs the bytes themselves: the download and the install at exit check it
// over the whole artefact.
TEST_F(Updates, ALegacySignatureIsCheckedAtDownloadAndAgainAtInstall) {
  publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "1.3.4", "linux-x86_64",
                     /*legacy=*/true);
  const int code = run_application(
      [&](shell::AppHandle app) {
        ASSERT_TRUE(wait_until([&] { return staged(app); }, 20s));
        app.window("main")->close();
        ASSERT_TRUE(wait_until([&] { return read_record(image_) == kNewImage; }, 20s));
      },
      with_key());
  EXPECT_EQ(code, 0);
}

// A watch of its own on an exit signal, for the time of one check: `seen` once GLib has
// dispatched the signal on the main context.
struct SignalSeen {
  explicit SignalSeen(int signal)
      : watch(g_unix_signal_add(
            signal,
            [](gpointer flag) {
              *static_cast<bool*>(flag) = true;
              return gboolean(G_SOURCE_CONTINUE);
            },
            &seen)) {}
  ~SignalSeen() { g_source_remove(watch); }
  SignalSeen(const SignalSeen&) = delete;
  SignalSeen& operator=(const SignalSeen&) = delete;
  bool seen = false;
  guint watch;
};

// The session's end (SIGTERM), Ctrl-C and a closed terminal end the shell as the user's own exit
// does: the window closes, the staged update is installed, the status is 0. The same signal
// again during the install does not cut it short.
TEST_F(Updates, ExitSignalsInstallTheStagedUpdate) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    write_file(image_, "the old image");
    publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "1.3.4", "linux-x86_64");
    const int code = run_application(
        [&](shell::AppHandle app) {
          ASSERT_TRUE(wait_until([&] { return staged(app); }, 20s));
          ASSERT_EQ(::kill(::getpid(), signal), 0);
          ASSERT_TRUE(wait_until([&] { return !app.window("main"); }));
          // Seen by this application: GLib hands a signal to every watch of it in one dispatch,
          // and one it had not dispatched yet when the install ended would reach the next run.
          const SignalSeen second(signal);
          ASSERT_EQ(::kill(::getpid(), signal), 0);
          ASSERT_TRUE(wait_until([&] { return second.seen; }));
          ASSERT_TRUE(wait_until([&] { return read_record(image_) == kNewImage; }, 20s));
        },
        with_key());
    EXPECT_EQ(code, 0);
    for (const auto& entry : entries(image_.parent_path())) {
      EXPECT_EQ(entry.filename().string().find(".new-"), std::string::npos) << entry;
    }
  }
}

// Starts made while the install holds the exit hand over to this instance, whose window is gone.
// One with a sign-in link alone is made again from the new image, once this instance has let go
// of its name, with that link and nothing else: not the caller's folder, and no start that
// carries anything besides (an option the image's runtime would act on, a second argument).
TEST_F(Updates, OnlyASignInLinkStartedDuringTheInstallIsMadeAgainAfterIt) {
  publisher_.publish("Quorvin-1.3.4.AppImage", read_record(START_RECORDER), "1.3.4", "1.3.4",
                     "linux-x86_64");
  const fs::path record = publisher_.root() / "started";
  setenv("QUORVIN_START_RECORD", record.c_str(), 1);
  const fs::path folder = publisher_.root();
  const std::string link = "cz.quorvin.app://auth?state=s&code=c";
  std::optional<shell::AppHandle> quitting;
  const int code = run_application(
      [&](shell::AppHandle app) {
        ASSERT_TRUE(wait_until([&] { return staged(app); }, 20s));
        quitting = app;
        app.window("main")->close();
        ASSERT_NO_FATAL_FAILURE(start_later(folder, {"--appimage-extract"}));
        ASSERT_NO_FATAL_FAILURE(start_later(folder, {link, "--appimage-extract"}));
        ASSERT_NO_FATAL_FAILURE(start_later(folder, {}));
        ASSERT_NO_FATAL_FAILURE(start_later(folder, {link}));
        ASSERT_TRUE(wait_until([&] { return is_program(image_); }, 20s));
        settle(300ms);
        EXPECT_FALSE(fs::exists(record)) << "started while the name was still taken";
      },
      with_key());
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(quitting);
  desktop_updates::start_deferred(*quitting);
  EXPECT_EQ(wait_for_record(record, 10s), fs::current_path().string() + "\n" + link + "\n");
}

// The session may send exit signals at any moment, also in a storm from the window's close to the
// end of the process: the install completes, the status is 0, and a kept start is still made.
TEST_F(Updates, AStormOfExitSignalsLosesNeitherTheInstallNorAKeptStart) {
  publisher_.publish("Quorvin-1.3.4.AppImage", read_record(START_RECORDER), "1.3.4", "1.3.4",
                     "linux-x86_64");
  const fs::path record = publisher_.root() / "started";
  setenv("QUORVIN_START_RECORD", record.c_str(), 1);
  const std::string link = "cz.quorvin.app://auth?state=s&code=c";
  std::atomic<bool> storming = true;
  std::optional<std::thread> storm;
  std::optional<shell::AppHandle> quitting;
  const int code = run_application(
      [&](shell::AppHandle app) {
        ASSERT_TRUE(wait_until([&] { return staged(app); }, 20s));
        quitting = app;
        storm.emplace([&] {
          for (int i = 0; storming; i = (i + 1) % 3) {
            ::kill(::getpid(), std::array{SIGTERM, SIGINT, SIGHUP}[i]);
            std::this_thread::sleep_for(2ms);
          }
        });
        ASSERT_NO_FATAL_FAILURE(start_later(publisher_.root(), {link}));
        ASSERT_TRUE(wait_until([&] { return is_program(image_); }, 20s));
      },
      with_key());
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(quitting);
  desktop_updates::start_deferred(*quitting);
  const std::string started = wait_for_record(record, 10s);
  storming = false;
  if (storm) storm->join();
  settle(300ms);  // the signals still on their way reach the ended application, not the next
  EXPECT_EQ(started, fs::current_path().string() + "\n" + link + "\n");
}

TEST_F(Updates, AProgramExitWithACodeInstallsNothing) {
  publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "1.3.4", "linux-x86_64");
  run_application(
      [&](shell::AppHandle app) { ASSERT_TRUE(wait_until([&] { return staged(app); }, 20s)); },
      with_key());
  settle(500ms);
  EXPECT_EQ(read_record(image_), "the old image");
}

// Staged bytes that no longer verify at the exit leave the old image and say so once.
TEST_F(Updates, StagedBytesThatChangedFailTheInstall) {
  publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "1.3.4", "linux-x86_64");
  JournalCapture::take();
  ::testing::internal::CaptureStderr();
  const int code = run_application(
      [&](shell::AppHandle app) {
        ASSERT_TRUE(wait_until([&] { return staged(app); }, 20s));
        {
          auto state = app.state<StagedUpdate>().state().lock();
          const int fd = std::get<Ready>(**state).file.fd();
          ASSERT_EQ(pwrite(fd, "X", 1, 100), 1);
        }
        app.window("main")->close();
        settle(2s);
      },
      with_key());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(desktop_updates::kInstallIncomplete) + "\n");
  // Its cause goes to the journal alone.
  const auto journal = JournalCapture::take();
  EXPECT_TRUE(logged(journal, "update install", "the install did not complete: "))
      << lines_of(journal);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_record(image_), "the old image");
}

// What a check makes of releases it cannot take: the fixed line for errors, silence when nothing
// is offered, and never a staged update.
TEST_F(Updates, ReleasesThatCannotBeTakenAreRefused) {
  const struct {
    const char* what;
    const char* version;
    const char* signed_version;
    const char* platform;
    bool line;
    std::string address = {};  // in place of the published one
    std::string cause = {};    // the start of the journal's message for the failed check
  } cases[] = {
      {"signed for another version",
       "1.3.4",
       "1.3.5",
       "linux-x86_64",
       true,
       {},
       "the artefact's signature was refused: "},
      {"an artefact on another origin", "1.3.4", "1.3.4", "linux-x86_64", true,
       "https://127.0.0.1:47443/downloads/native-updates/Quorvin.AppImage"},
      {"an artefact outside the download path", "1.3.4", "1.3.4", "linux-x86_64", true,
       std::string(config::kServiceOrigin) + "/downloads/native-updates/../Quorvin.AppImage"},
      {"only for another processor", "1.3.4", "1.3.4", "linux-aarch64", true},
      {"the running version", "v" QUORVIN_VERSION, QUORVIN_VERSION, "linux-x86_64", false},
      {"an older version for another processor", "1.0.0", "1.0.0", "linux-aarch64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publisher_.publish("Quorvin.AppImage", kNewImage, c.version, c.signed_version, c.platform);
    if (!c.address.empty()) readdress(c.platform, c.address);
    JournalCapture::take();
    ::testing::internal::CaptureStderr();
    run_application(
        [&](shell::AppHandle app) {
          settle(2s);
          EXPECT_FALSE(staged(app));
        },
        with_key());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.line ? std::string(desktop_updates::kUpdateUnavailable) + "\n" : "");
    const auto journal = JournalCapture::take();
    if (!c.cause.empty()) {
      EXPECT_TRUE(logged(journal, "update check", c.cause)) << lines_of(journal);
    }
  }
}

// The manifest request's answers: nothing to do for 204; redirects are not followed and fail the
// check with the line, as does a manifest that is rejected as a whole.
TEST_F(Updates, ManifestAnswersThatAreNoManifest) {
  const struct {
    std::string address;
    bool line;
    std::string cause = {};  // the start of the journal's message for the failed check
  } cases[] = {
      {"/__answer?status=204", false},
      {"/__answer?status=301&header=Location:%20/downloads/native-updates/latest.json", true,
       "the manifest request answered 301"},
      {"/__answer?status=302&header=Location:%20/downloads/native-updates/latest.json", true},
      {"/__answer?status=307&header=Location:%20/downloads/native-updates/latest.json", true},
      {"/__answer?status=308&header=Location:%20/downloads/native-updates/latest.json", true},
      {"/__answer?status=200&body=%7B%22version%22%3A%221.3.4%22%2C%22pub_date%22%3A%22yesterday%"
       "22%7D",
       true, "the manifest was refused: "},
  };
  publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "1.3.4", "linux-x86_64");
  const std::string origin(config::kServiceOrigin);
  std::vector<std::string> addresses;
  for (const auto& c : cases) addresses.push_back(origin + c.address);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    unsetenv("APPIMAGE");  // the set-up step's own registration stays off
    JournalCapture::take();
    ::testing::internal::CaptureStderr();
    run_application(
        [&](shell::AppHandle app) {
          setenv("APPIMAGE", image_.c_str(), 1);
          desktop_updates::UpdaterSettings settings;
          settings.manifest_url = addresses[i];
          desktop_updates::register_updates(app, settings);
          settle(1500ms);
          EXPECT_FALSE(staged(app));
        },
        with_key());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              cases[i].line ? std::string(desktop_updates::kUpdateUnavailable) + "\n" : "");
    const auto journal = JournalCapture::take();
    EXPECT_EQ(journal.empty(), !cases[i].line) << lines_of(journal);
    if (!cases[i].cause.empty()) {
      EXPECT_TRUE(logged(journal, "update check", cases[i].cause)) << lines_of(journal);
    }
  }
}

// The updater's size limit (made small here) holds exactly, with and without a declared length:
// an artefact of exactly the limit is staged, one byte more is refused with the line.
TEST_F(Updates, TheSizeLimitIsExactWithAndWithoutADeclaredLength) {
  constexpr std::size_t kLimit = 4096;
  const struct {
    const char* what;
    std::size_t size;
    const char* length;
    bool staged;
  } cases[] = {
      {"declared, exactly the limit", kLimit, "declare", true},
      {"declared, one byte over", kLimit + 1, "declare", false},
      {"no length, exactly the limit", kLimit, "omit", true},
      {"no length, one byte over", kLimit + 1, "omit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publisher_.publish("Quorvin.AppImage",
                       std::string("\x7f"
                                   "ELF",
                                   4) +
                           std::string(c.size - 4, 'x'),
                       "1.3.4", "1.3.4", "linux-x86_64");
    service_.request("POST", std::string("/__control/updates?length=") + c.length);
    unsetenv("APPIMAGE");  // the set-up step's own registration stays off
    JournalCapture::take();
    ::testing::internal::CaptureStderr();
    run_application(
        [&](shell::AppHandle app) {
          setenv("APPIMAGE", image_.c_str(), 1);
          desktop_updates::UpdaterSettings settings;
          settings.max_update_bytes = kLimit;
          desktop_updates::register_updates(app, settings);
          if (c.staged) {
            EXPECT_TRUE(wait_until([&] { return staged(app); }, 20s));
          } else {
            settle(1500ms);
            EXPECT_FALSE(staged(app));
          }
        },
        with_key());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.staged ? "" : std::string(desktop_updates::kUpdateUnavailable) + "\n");
    const auto journal = JournalCapture::take();
    if (!c.staged) {
      EXPECT_TRUE(logged(journal, "update check",
                         "the artefact request failed: " + std::string(desktop_updates::kTooLarge)))
          << lines_of(journal);
    }
  }
  service_.request("POST", "/__control/updates?length=declare");
}

// A service whose certificate is not the one the build trusts is refused: nothing is staged and
// the check ends with the line.
TEST_F(Updates, AnotherCertificateIsRefused) {
  publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "1.3.4", "linux-x86_64");
  const fs::path other = publisher_.served().parent_path() / "other.pem";
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -days 1 -subj /CN=localhost -addext "
      "subjectAltName=DNS:localhost -keyout '" +
      (other.parent_path() / "other.key").string() + "' -out '" + other.string() +
      "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ::testing::internal::CaptureStderr();
  run_application(
      [&](shell::AppHandle app) {
        settle(2s);
        EXPECT_FALSE(staged(app));
      },
      [key = publisher_.pubkey(), other](shell::Context& context) {
        context.config.plugins["updater"]["pubkey"] = key;
        context.test_certificate = shell::TrustedTestCertificate{other.string(), "localhost"};
      });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(desktop_updates::kUpdateUnavailable) + "\n");
}

// Without APPIMAGE, or with an unsafe configuration, no check is made.
TEST_F(Updates, TheUpdaterStaysOffUnlessItsConfigurationIsSoundAndItRunsFromAnImage) {
  publisher_.publish("Quorvin-1.3.4.AppImage", kNewImage, "1.3.4", "1.3.4", "linux-x86_64");
  unsetenv("APPIMAGE");
  run_application([&](shell::AppHandle app) { EXPECT_EQ(app.try_state<StagedUpdate>(), nullptr); },
                  with_key());
  setenv("APPIMAGE", image_.c_str(), 1);
  ::testing::internal::CaptureStderr();
  run_application(
      [&](shell::AppHandle app) { EXPECT_EQ(app.try_state<StagedUpdate>(), nullptr); },
      [key = publisher_.pubkey()](shell::Context& context) {
        context.config.plugins["updater"] = {{"pubkey", key}, {"requireSignedVersion", "true"}};
      });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(desktop_updates::kUnsafeConfiguration) + "\n");
}

}  // namespace
}  // namespace quorvin::testing
