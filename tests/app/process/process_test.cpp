// The shell as a process: one instance per user on the session bus, and ending when its window
// closes. Runs the built program under this test's own X server and session bus.

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) must come after GoogleTest's headers.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temporary_folder.hpp"

namespace {

using namespace std::chrono_literals;

// The shells started here keep their website data in a folder of their own.
const bool kTemporaryHome = [] {
  const std::filesystem::path home =
      quorvin::testing::make_temporary_folder("quorvin-process-test");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  return true;
}();
using Clock = std::chrono::steady_clock;

// A started copy of the shell.
class Shell {
 public:
  explicit Shell(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      for (auto& entry : env) putenv(entry.data());
      std::vector<char*> argv = {const_cast<char*>(QUORVIN_EXECUTABLE)};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Shell() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) const { kill(pid_, number); }
  // Whether the child runs the program, no longer the test's copy, within `timeout`.
  bool wait_program(std::chrono::milliseconds timeout) const {
    const auto program = std::filesystem::canonical(QUORVIN_EXECUTABLE);
    const auto exe = "/proc/" + std::to_string(pid_) + "/exe";
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      std::error_code error;
      if (std::filesystem::read_symlink(exe, error) == program) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_ && Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A run of the program to its end, without a display or session bus of its own, and what it
// printed: for the answers that need neither.
struct Finished {
  int status = -1;
  std::string out;
};

Finished run_to_end(std::vector<std::string> args, const char* stdout_file = nullptr) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int target = stdout_file ? open(stdout_file, O_WRONLY) : out[1];
    dup2(target, STDOUT_FILENO);
    close(out[0]);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> argv = {const_cast<char*>(QUORVIN_EXECUTABLE)};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  Finished finished;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) finished.out.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return finished;
}

class XSession {
 public:
  XSession() : display_(XOpenDisplay(nullptr)) {
    // Windows come and go while they are listed; Xlib's default handler would end the test.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~XSession() {
    if (display_) XCloseDisplay(display_);
  }
  ::Display* get() const { return display_; }

  // Top-level windows titled "Quorvin" that are mapped.
  std::vector<::Window> shell_windows() const {
    std::vector<::Window> found;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      return found;
    }
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(display_, children[i], &name) && name && std::string(name) == "Quorvin" &&
          XGetWindowAttributes(display_, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found.push_back(children[i]);
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }

  bool wait_for_windows(std::size_t count, std::chrono::milliseconds timeout = 20s) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (shell_windows().size() == count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // What a window manager does when the user closes a window.
  void request_close(::Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  ::Window focused() const {
    ::Window window = 0;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    return window;
  }

  void focus_root() const {
    XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

 private:
  ::Display* display_;
};

TEST(Process, ClosingTheMainWindowEndsTheProcessWithStatusZero) {
  XSession display;
  ASSERT_TRUE(display.get());
  Shell shell;
  ASSERT_TRUE(display.wait_for_windows(1));
  display.request_close(display.shell_windows().front());
  EXPECT_EQ(shell.wait_exit(5s), 0);
}

// The session's end (SIGTERM at logout), Ctrl-C and a closed terminal end the shell through its
// ordinary exit: the window closes and the status is 0, as when the user closes it.
TEST(Process, ExitSignalsEndTheShellThroughItsOrdinaryExit) {
  XSession display;
  ASSERT_TRUE(display.get());
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    Shell shell;
    ASSERT_TRUE(display.wait_for_windows(1));
    shell.signal(number);
    EXPECT_EQ(shell.wait_exit(10s), 0);
    EXPECT_TRUE(display.wait_for_windows(0));
  }
}

// The session may end the shell while it starts, before its window exists (its library, the
// display and the web view are still loading): the signal ends it through the ordinary exit.
TEST(Process, AnExitSignalWhileTheShellStartsEndsItWithStatusZero) {
  XSession display;
  ASSERT_TRUE(display.get());
  for (const auto delay : {50ms, 200ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms after the start");
    Shell shell;
    ASSERT_TRUE(shell.wait_program(5s));
    std::this_thread::sleep_for(delay);
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait_exit(20s), 0);
    EXPECT_TRUE(display.wait_for_windows(0));
  }
}

TEST(Process, ASecondProcessHandsOverAndExitsWithoutAWindow) {
  XSession display;
  ASSERT_TRUE(display.get());
  Shell first;
  ASSERT_TRUE(display.wait_for_windows(1));
  const ::Window main = display.shell_windows().front();
  display.focus_root();
  ASSERT_NE(display.focused(), main);

  Shell second({"cz.quorvin.app://auth?state=a&code=b", "--extra"});
  EXPECT_EQ(second.wait_exit(10s), 0);
  // The first process brought its window forward; no second window appeared.
  const auto deadline = Clock::now() + 5s;
  while (display.focused() != main && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(display.focused(), main);
  EXPECT_EQ(display.shell_windows().size(), 1u);

  // A link opened from a terminal or a service, where there is no display: handed over all the
  // same, since only a process that stays opens the display.
  Shell headless({"cz.quorvin.app://auth?state=a&code=b"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(headless.wait_exit(10s), 0);

  display.request_close(main);
  EXPECT_EQ(first.wait_exit(5s), 0);
}

TEST(Process, HelpAndVersionAnswerWithoutADisplayAndLeaveTheRunningShellAlone) {
  struct Case {
    const char* option;
    const char* answer;
  };
  const Case cases[] = {
      {"--help", R"(Usage: quorvin \[LINK\]\n[^]*  --help [^]*\n  --version [^]*\n)"},
      {"--version", R"(quorvin \d+\.\d+\.\d+\n)"},
  };
  // With no shell running the program cannot open a window here, yet it answers.
  for (const auto& [option, answer] : cases) {
    SCOPED_TRACE(option);
    const auto alone = run_to_end({option});
    EXPECT_EQ(alone.status, 0);
    EXPECT_TRUE(std::regex_match(alone.out, std::regex(answer))) << alone.out;
    // A full standard output is a failure, not a silently lost answer.
    EXPECT_NE(run_to_end({option}, "/dev/full").status, 0);
  }

  XSession display;
  ASSERT_TRUE(display.get());
  Shell first;
  ASSERT_TRUE(display.wait_for_windows(1));
  const ::Window main = display.shell_windows().front();
  display.focus_root();
  for (const auto& [option, answer] : cases) {
    SCOPED_TRACE(option);
    const auto beside = run_to_end({option});
    EXPECT_EQ(beside.status, 0);
    EXPECT_TRUE(std::regex_match(beside.out, std::regex(answer))) << beside.out;
  }
  // A hand-over would have brought the window forward by now (it takes milliseconds).
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(display.focused(), main);

  // With anything beside it the option is the running shell's to read: handed over as before.
  EXPECT_EQ(run_to_end({"--version", "cz.quorvin.app://auth?state=a&code=b"}).status, 0);
  const auto deadline = Clock::now() + 5s;
  while (display.focused() != main && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(display.focused(), main);
  EXPECT_EQ(display.shell_windows().size(), 1u);

  display.request_close(main);
  EXPECT_EQ(first.wait_exit(5s), 0);
}

TEST(Process, WithoutAReachableSessionBusEachProcessStartsAlone) {
  XSession display;
  ASSERT_TRUE(display.get());
  for (const char* address : {"unix:path=/nonexistent/quorvin-bus", "not a bus address"}) {
    SCOPED_TRACE(address);
    const std::string variable = std::string("DBUS_SESSION_BUS_ADDRESS=") + address;
    Shell first({}, {variable});
    ASSERT_TRUE(display.wait_for_windows(1));
    Shell second({}, {variable});
    ASSERT_TRUE(display.wait_for_windows(2));
    for (auto window : display.shell_windows()) display.request_close(window);
    EXPECT_EQ(first.wait_exit(5s), 0);
    EXPECT_EQ(second.wait_exit(5s), 0);
  }
}

}  // namespace
