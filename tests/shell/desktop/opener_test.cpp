// The opener hands a URI to the desktop's default handler. The handler here is a desktop entry in
// a temporary XDG data folder, made the default for https, whose program writes the arguments it
// was given (each followed by a NUL) into a named pipe that the test reads.

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shell/desktop/opener.hpp"
#include "shell/desktop/process_arguments.hpp"
#include "shell/foundation/gobject.hpp"
#include "support/journal_capture.hpp"

namespace quorvin::shell {
namespace {

std::string path_in(const std::string& folder, const char* name) {
  g_autofree char* path = g_build_filename(folder.c_str(), name, nullptr);
  return path;
}

void write_file(const std::string& path, const std::string& text, int mode = 0644) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr)) << path;
  ASSERT_EQ(g_chmod(path.c_str(), mode), 0) << path;
}

// Iterates the default context until `done` holds or 30 seconds have passed; false at the limit,
// so a missing outcome fails the test instead of hanging it.
bool iterate_until(const std::function<bool()>& done) {
  bool expired = false;
  const guint limit = g_timeout_add_seconds(
      30,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(limit);
  return done();
}

class Opener : public ::testing::Test {
 protected:
  // GLib reads the XDG folders once, at their first use: this runs before any GIO call.
  static void SetUpTestSuite() {
    testing::JournalCapture::install();
    root_ = GCharPtr(g_dir_make_tmp("quorvin-opener-XXXXXX", nullptr)).get();
    for (const char* folder : {"data/applications", "config", "empty"}) {
      g_mkdir_with_parents(path_in(root_, folder).c_str(), 0755);
    }
    g_setenv("XDG_DATA_HOME", path_in(root_, "data").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", path_in(root_, "config").c_str(), TRUE);
    g_setenv("XDG_DATA_DIRS", path_in(root_, "empty").c_str(), TRUE);
    g_setenv("XDG_CONFIG_DIRS", path_in(root_, "empty").c_str(), TRUE);
    g_unsetenv("XDG_CURRENT_DESKTOP");

    ASSERT_EQ(mkfifo(pipe_path().c_str(), 0600), 0);
    write_file(path_in(root_, "record"),
               "#!/bin/sh\nprintf '%s\\000' \"$@\" > '" + pipe_path() + "'\n", 0755);
    write_file(path_in(root_, "data/applications/quorvin-test-browser.desktop"),
               "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" +
                   path_in(root_, "record") +
                   " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    write_file(path_in(root_, "config/mimeapps.list"),
               "[Default Applications]\nx-scheme-handler/https=quorvin-test-browser.desktop\n");
  }

  static void TearDownTestSuite() {
    g_autofree char* command = g_strdup_printf("rm -rf '%s'", root_.c_str());
    EXPECT_EQ(system(command), 0);
  }

  static std::string pipe_path() { return path_in(root_, "opened"); }

  // Opens `uri` and returns the arguments the default handler was started with, once it has
  // written them; empty if it was not started within the time limit.
  static std::vector<std::string> open_and_record(const std::string& uri, OpenDone done = {}) {
    struct Recording {
      std::string bytes;
      bool done = false;
    } recording;
    // Opened before the launch, so the handler's write cannot block on a missing reader.
    const int fd = open(pipe_path().c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    const guint watch = g_unix_fd_add(
        fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        [](int source, GIOCondition, gpointer data) -> gboolean {
          auto& out = *static_cast<Recording*>(data);
          char buffer[4096];
          const ssize_t count = read(source, buffer, sizeof buffer);
          if (count > 0) {
            out.bytes.append(buffer, static_cast<std::size_t>(count));
            return G_SOURCE_CONTINUE;
          }
          out.done = true;  // the handler closed the pipe
          return G_SOURCE_REMOVE;
        },
        &recording);
    open_with_default_handler(uri, std::move(done));
    if (!iterate_until([&] { return recording.done; })) g_source_remove(watch);
    close(fd);
    return split_argument_block(recording.bytes);
  }

  static inline std::string root_;
};

TEST_F(Opener, HandsTheUriUnchangedToTheDefaultHandlerAsItsOnlyArgument) {
  const std::string pwned = path_in(root_, "pwned");
  const std::vector<std::string> uris = {
      "https://example.com/",
      "https://example.com:8443/a/b?c=d&e=f#g",
      "https://example.com/two words/\"double\" 'single'?q=$(touch " + pwned + ")&r=`touch " +
          pwned + "`;touch " + pwned + "|cat&>x\\y*?",
  };
  for (const auto& uri : uris) {
    EXPECT_EQ(open_and_record(uri), std::vector<std::string>{uri});
  }
  EXPECT_FALSE(g_file_test(pwned.c_str(), G_FILE_TEST_EXISTS)) << "something ran from a URI";
}

// The caller learns whether the desktop could open the address: a scheme without a handler fails,
// and the outcome arrives once. Why it failed goes to the journal, without the address, whose
// query may hold a sign-in state.
TEST_F(Opener, ReportsTheLaunchOutcomeAndLogsWhyItFailed) {
  std::vector<std::expected<void, std::string>> outcomes;
  testing::JournalCapture::take();
  open_with_default_handler(
      "quorvin-test-unhandled:state=s3cr3t",
      [&](std::expected<void, std::string> outcome) { outcomes.push_back(std::move(outcome)); });
  ASSERT_TRUE(iterate_until([&] { return !outcomes.empty(); })) << "no outcome";
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_FALSE(outcomes[0].has_value());
  EXPECT_EQ(outcomes[0].error().find("s3cr3t"), std::string::npos) << outcomes[0].error();
  const auto logged = testing::JournalCapture::take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].where, "browser launch");
  EXPECT_EQ(logged[0].message, "the desktop did not open the address: " + outcomes[0].error());

  outcomes.clear();
  EXPECT_EQ(open_and_record("https://example.com/ok",
                            [&](std::expected<void, std::string> outcome) {
                              outcomes.push_back(std::move(outcome));
                            }),
            std::vector<std::string>{"https://example.com/ok"});
  ASSERT_TRUE(iterate_until([&] { return !outcomes.empty(); })) << "no outcome";
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].has_value()) << outcomes[0].error();
  EXPECT_TRUE(testing::JournalCapture::take().empty());
}

// Nobody waits for a launch of a link the page opened in the browser: its failure still reaches
// the journal.
TEST_F(Opener, LogsWhyALaunchNobodyWaitsForFailed) {
  testing::JournalCapture::take();
  open_with_default_handler("quorvin-test-unhandled:nothing");
  std::vector<testing::JournalEntry> logged;
  iterate_until([&] {
    for (auto& entry : testing::JournalCapture::take()) logged.push_back(std::move(entry));
    return !logged.empty();
  });
  ASSERT_EQ(logged.size(), 1u) << "the failure left nothing in the journal";
  EXPECT_EQ(logged[0].where, "browser launch");
}

}  // namespace
}  // namespace quorvin::shell
