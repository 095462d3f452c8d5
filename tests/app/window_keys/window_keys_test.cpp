// The window as a user drives it: keys, mouse buttons, the find bar, link clicks and the
// languages pages see. Each case starts the built program as a desktop starts it, on this test's
// own X server and session bus, and presses real keys and buttons (XTest, through xdotool). The
// page reports what it sees to the local service (/__probe/NAME), where the test reads it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_harness.hpp"
#include "support/child_process.hpp"
#include "support/local_service.hpp"
#include "support/recording_browser.hpp"

namespace quorvin::testing {
namespace {

using namespace std::chrono_literals;

// A started copy of the program, with `env` on top of the test's environment.
class Program : public ChildProcess {
 public:
  explicit Program(std::vector<std::string> env = {},
                   std::vector<std::string> argv = {QUORVIN_EXECUTABLE})
      : ChildProcess(std::move(argv), std::move(env)) {}

  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    wait_until([&] { return exit_status().has_value(); }, timeout);
    return exit_status();
  }
};

std::string output_of(const std::string& command) {
  std::string out;
  const std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[512];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

bool xdotool(const std::string& arguments) {
  return std::system(("xdotool " + arguments).c_str()) == 0;
}

// The first visible top-level window with exactly this title, or "" when there is none.
std::string window_titled(const std::string& title) {
  const std::string found =
      output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  return found.substr(0, found.find('\n'));
}

class WindowKeys : public ::testing::Test {
 protected:
  // Starts the program and waits for the dashboard, then puts the pointer on the page (the X
  // server's focus follows it) and clicks where nothing is, so the page has the focus.
  void start(std::vector<std::string> env = {}) {
    program_.reset();
    service_.request("POST", "/__control/reset");
    program_ = std::make_unique<Program>(std::move(env));
    ASSERT_TRUE(wait_until([&] { return shows("first") >= 1; }, 30s)) << probes().dump();
    ASSERT_TRUE(wait_until([&] { return !(window_ = window_titled("Quorvin")).empty(); }));
    // Another program's focus (a window manager's that has gone) is not left on a window that
    // has gone.
    ASSERT_TRUE(xdotool("windowfocus " + window_));
    ASSERT_TRUE(click_at(700, 500));
  }

  bool click_at(int x, int y, int button = 1) {
    return xdotool("mousemove --window " + window_ + " " + std::to_string(x) + " " +
                   std::to_string(y) + " click " + std::to_string(button));
  }
  // The middle of the page's fixed targets (see pages/dashboard.html).
  bool click_target(int top) { return click_at(180, top + 25); }

  nlohmann::json probes() {
    return nlohmann::json::parse(service_.request("GET", "/__control/probes"), nullptr, false);
  }
  int probe(const std::string& name) { return probes().value(name, 0); }
  int shows(const std::string& page) { return probe("show-" + page); }

  LocalService service_{{"--pages", QUORVIN_KEYS_PAGES}};
  std::unique_ptr<Program> program_;
  std::string window_;
};

TEST_F(WindowKeys, ReloadKeysLoadThePageAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  int shown = shows("first");
  for (const char* key : {"F5", "ctrl+r", "shift+F5", "ctrl+shift+r"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(xdotool(std::string("key ") + key));
    EXPECT_TRUE(wait_until([&] { return shows("first") == shown + 1; })) << probes().dump();
    shown = shows("first");
  }
}

TEST_F(WindowKeys, BackAndForwardByKeyAndMouseButton) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(click_target(90));
  ASSERT_TRUE(wait_until([&] { return shows("second") == 1; })) << probes().dump();
  struct Way {
    const char* what;
    std::string back, forward;
  };
  const Way ways[] = {{"Alt+Left, Alt+Right", "key alt+Left", "key alt+Right"},
                      {"mouse buttons 8 and 9", "click 8", "click 9"}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const int first = shows("first"), second = shows("second");
    ASSERT_TRUE(xdotool(way.back));
    EXPECT_TRUE(wait_until([&] { return shows("first") == first + 1; })) << probes().dump();
    ASSERT_TRUE(xdotool(way.forward));
    EXPECT_TRUE(wait_until([&] { return shows("second") == second + 1; })) << probes().dump();
  }
}

// Full screen is the window manager's to grant: openbox runs for this case.
TEST_F(WindowKeys, F11TogglesFullScreenAndEscapeLeavesIt) {
  Program manager({}, {"openbox"});
  ASSERT_NO_FATAL_FAILURE(start());
  const auto fullscreen = [&] {
    return output_of("xprop -id " + window_ + " _NET_WM_STATE").find("FULLSCREEN") !=
           std::string::npos;
  };
  for (const char* leave : {"F11", "Escape"}) {
    SCOPED_TRACE(leave);
    ASSERT_TRUE(xdotool("key F11"));
    EXPECT_TRUE(wait_until(fullscreen));
    ASSERT_TRUE(xdotool(std::string("key ") + leave));
    EXPECT_TRUE(wait_until([&] { return !fullscreen(); }));
  }
}

TEST_F(WindowKeys, CtrlQAndCtrlWEndTheProgramWithStatusZero) {
  for (const char* key : {"ctrl+q", "ctrl+w"}) {
    SCOPED_TRACE(key);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(xdotool(std::string("key ") + key));
    EXPECT_EQ(program_->wait_exit(10s), 0);
  }
}

TEST_F(WindowKeys, CtrlPShowsThePrintDialogAndCtrlQuestionMarkTheKeys) {
  struct Case {
    const char* key;
    const char* title;
  };
  for (const auto& c : {Case{"ctrl+p", "Print"}, Case{"ctrl+question", "Keyboard Shortcuts"},
                        Case{"ctrl+shift+slash", "Keyboard Shortcuts"}}) {
    SCOPED_TRACE(c.key);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(xdotool(std::string("key ") + c.key));
    EXPECT_TRUE(wait_until([&] { return !window_titled(c.title).empty(); }));
  }
}

// This build is one for the local service, which has the inspector. It opens docked in the
// window, so the page's viewport shrinks.
TEST_F(WindowKeys, F12AndCtrlShiftIOpenTheInspector) {
  for (const char* key : {"F12", "ctrl+shift+i"}) {
    SCOPED_TRACE(key);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(probe("resized"), 0);
    ASSERT_TRUE(xdotool(std::string("key ") + key));
    EXPECT_TRUE(wait_until([&] { return probe("resized") > 0; })) << probes().dump();
  }
}

TEST_F(WindowKeys, FindScrollsAWordFarDownThePageIntoView) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(xdotool("key ctrl+f"));
  ASSERT_TRUE(xdotool("type --delay 50 ZANZIBAR"));
  EXPECT_TRUE(wait_until([&] { return probe("scrolled-far") > 0; })) << probes().dump();
}

// One click on a link to another site, one launch of the browser; the window stays where it
// was. What a script does with the user's click opens nothing.
TEST_F(WindowKeys, APlainClickOnALinkToAnotherSiteOpensTheBrowser) {
  const auto record = install_recording_browser();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(click_target(160));  // sets location.href
  ASSERT_TRUE(click_target(230));  // clicks a hidden link
  ASSERT_TRUE(click_target(20));
  EXPECT_TRUE(wait_until([&] { return !read_record(record).empty(); }));
  settle(1s);
  EXPECT_EQ(read_record(record), "https://example.org/plain-click\n");
  EXPECT_EQ(shows("first"), 1);
  EXPECT_EQ(shows("second"), 0);
}

// WebKit lists only the first of them in navigator.languages.
TEST_F(WindowKeys, PagesSeeTheUsersLanguages) {
  struct Case {
    std::vector<std::string> env;
    const char* seen;
  };
  const Case cases[] = {
      {{"LANG=C.UTF-8", "LANGUAGE=en_US", "LC_ALL", "LC_MESSAGES"}, "languages-en-US"},
      {{"LANG=de_DE.UTF-8", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}, "languages-de-DE"},
      {{"LANG=C.UTF-8", "LANGUAGE=cs:en_GB", "LC_ALL", "LC_MESSAGES"}, "languages-cs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    ASSERT_NO_FATAL_FAILURE(start(c.env));
    EXPECT_EQ(probe(c.seen), 1) << probes().dump();
  }
}

}  // namespace
}  // namespace quorvin::testing
