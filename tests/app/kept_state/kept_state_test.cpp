// What the window keeps across starts, as a user meets it: the built `quorvin` program started as
// a desktop starts it, on this test's X server with openbox managing the windows, ended (closed,
// or killed as in a crash) and started again. The dashboard is a page of the local service's
// (pages/dashboard.html) that reports, as probes, the cookies it finds and its CSS width.

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) must come after GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/local_service.hpp"

namespace {

using namespace std::chrono_literals;

using quorvin::testing::eventually;

using quorvin::testing::ChildProcess;

struct Geometry {
  int width = 0;
  int height = 0;
};

// The X display as the window manager's clients (a pager, xdotool) see it.
class Desktop {
 public:
  Desktop() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~Desktop() {
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return display_ && managed(); }
  // From now on without the window manager, whose properties stay behind on the root window.
  void forget_window_manager() { unmanaged_ = true; }

  // The managed window titled "Quorvin", once there is one.
  ::Window shell_window(std::chrono::milliseconds timeout = 20s) const {
    ::Window found = 0;
    eventually(
        [&] {
          for (const ::Window window : clients()) {
            char* name = nullptr;
            if (XFetchName(display_, window, &name) && name && std::string(name) == "Quorvin") {
              found = window;
            }
            if (name) XFree(name);
          }
          return found != 0;
        },
        timeout);
    return found;
  }

  Geometry screen() const {
    return {DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }

  Geometry geometry(::Window window) const {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth);
    return {static_cast<int>(width), static_cast<int>(height)};
  }

  bool maximized(::Window window) const {
    const auto state = atoms(window, "_NET_WM_STATE");
    const auto has = [&](const char* name) {
      return std::find(state.begin(), state.end(), atom(name)) != state.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  }

  // As the title bar's button does, through the window manager.
  void set_maximized(::Window window, bool on) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = on ? 1 : 0;
    event.xclient.data.l[1] = static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT"));
    event.xclient.data.l[2] = static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    event.xclient.data.l[3] = 1;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

  // As a drag of the window's edge ends, through the window manager.
  void resize(::Window window, int width, int height) const {
    XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
  }

  void close(::Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  std::vector<Atom> atoms(::Window window, const char* property) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> found;
    if (XGetWindowProperty(display_, window, atom(property), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      found.assign(values, values + count);
    }
    if (data) XFree(data);
    return found;
  }

  // The window manager's list; without one, the top-level windows themselves.
  std::vector<::Window> clients() const {
    if (!unmanaged_) return atoms(DefaultRootWindow(display_), "_NET_CLIENT_LIST");
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<::Window> found;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display_, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          found.push_back(children[i]);
        }
      }
    }
    if (children) XFree(children);
    return found;
  }
  bool managed() const {
    return !atoms(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK").empty();
  }

  ::Display* display_;
  bool unmanaged_ = false;
};

// Real key and pointer input (XTest) to the window, as the user types and scrolls.
bool xdotool(::Window window, const std::string& actions) {
  const std::string id = std::to_string(window);
  const std::string command = "xdotool windowactivate --sync " + id + " mousemove --window " + id +
                              " 200 200 " + actions + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class KeptState : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case starts as a first start does.
    for (const char* base : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      std::filesystem::remove_all(std::filesystem::path(getenv(base)) / "cz.quorvin.app");
    }
    ASSERT_TRUE(eventually([&] { return desktop_.ready(); })) << "openbox did not start";
  }

  // Started as the desktop's launcher starts it: no arguments, the user's environment.
  std::unique_ptr<ChildProcess> start_shell(std::vector<std::string> env = {}) {
    env.emplace_back("NO_AT_BRIDGE=1");
    return std::make_unique<ChildProcess>(std::vector<std::string>{QUORVIN_EXECUTABLE},
                                          std::move(env));
  }
  static std::filesystem::path state_file() {
    return std::filesystem::path(getenv("XDG_STATE_HOME")) / "cz.quorvin.app" / "window.ini";
  }

  int probes(const std::string& name) {
    const auto counts =
        nlohmann::json::parse(service_.request("GET", "/__control/probes"), nullptr, false);
    return counts.is_object() ? counts.value(name, 0) : 0;
  }
  // Waits until the dashboard has reported `name` once more than `before` times.
  bool reported(const std::string& name, int before = 0) {
    return eventually([&] { return probes(name) > before; });
  }

  void close_and_expect_exit(ChildProcess& shell, ::Window window) {
    desktop_.close(window);
    EXPECT_TRUE(eventually([&] { return shell.exit_status().has_value(); }, 10s));
    EXPECT_EQ(shell.exit_status(), 0);
  }

  ChildProcess window_manager_{{"openbox", "--sm-disable"}, {"NO_AT_BRIDGE=1"}};
  Desktop desktop_;
  quorvin::testing::LocalService service_{{"--pages", QUORVIN_KEPT_STATE_PAGES}};
};

TEST_F(KeptState, CookiesSurviveACrashAndARestartAndGoWithTheDataFolder) {
  {
    auto shell = start_shell();
    ASSERT_TRUE(reported("cookies-none"));
    ASSERT_TRUE(reported("set-page-served"));
    shell->kill_now();  // as a crash ends it: nothing is written at exit
  }
  {
    auto shell = start_shell();
    ASSERT_TRUE(reported("cookies-page-served"));
    close_and_expect_exit(*shell, desktop_.shell_window());
  }
  {
    auto shell = start_shell();
    ASSERT_TRUE(reported("cookies-page-served", 1));
    close_and_expect_exit(*shell, desktop_.shell_window());
  }
  // What the README tells users to delete.
  std::filesystem::remove_all(std::filesystem::path(getenv("XDG_DATA_HOME")) / "cz.quorvin.app");
  {
    auto shell = start_shell();
    ASSERT_TRUE(reported("cookies-none", 1));
    close_and_expect_exit(*shell, desktop_.shell_window());
  }
}

TEST_F(KeptState, SizeAndMaximisedStateSurviveARestart) {
  {
    auto shell = start_shell();
    const ::Window window = desktop_.shell_window();
    ASSERT_NE(window, 0u);
    desktop_.resize(window, 900, 640);
    ASSERT_TRUE(eventually([&] { return desktop_.geometry(window).width == 900; }));
    close_and_expect_exit(*shell, window);
  }
  {
    auto shell = start_shell();
    const ::Window window = desktop_.shell_window();
    ASSERT_NE(window, 0u);
    const Geometry restored = desktop_.geometry(window);
    EXPECT_EQ(restored.width, 900);
    EXPECT_EQ(restored.height, 640);
    EXPECT_FALSE(desktop_.maximized(window));
    desktop_.set_maximized(window, true);
    ASSERT_TRUE(eventually([&] { return desktop_.geometry(window).width > 900; }));
    close_and_expect_exit(*shell, window);
  }
  {
    auto shell = start_shell();
    const ::Window window = desktop_.shell_window();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(eventually([&] { return desktop_.maximized(window); }));
    // The size kept while maximised is the one from before: unmaximising gives it back.
    desktop_.set_maximized(window, false);
    EXPECT_TRUE(eventually([&] {
      const Geometry size = desktop_.geometry(window);
      return size.width == 900 && size.height == 640;
    }));
    close_and_expect_exit(*shell, window);
  }
}

// Nothing in the file, and no scale of the display, opens a window larger than the screen (the
// work area, with no panel or window manager here); a file that is not the shell's own is
// replaced at the close.
TEST_F(KeptState, TheWindowFitsTheScreenWhateverTheFileHolds) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      // 1280×800 application pixels would be 2560×1600 here.
      {"first start at scale 2", std::nullopt, {"GDK_SCALE=2"}},
      {"huge size", "[Window]\nwidth=2147483647\nheight=99999\nmaximized=false\nzoom=1\n", {}},
      {"garbage", std::string(8192, '\x7f'), {}},
  };
  // Without a window manager, which would hold a larger window to the screen itself.
  window_manager_.kill_now();
  desktop_.forget_window_manager();
  const Geometry screen = desktop_.screen();
  for (const auto& [name, file, env] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(state_file().parent_path());
    if (file) {
      std::filesystem::create_directories(state_file().parent_path());
      std::ofstream(state_file()) << *file;
    }
    auto shell = start_shell(env);
    const ::Window window = desktop_.shell_window();
    ASSERT_NE(window, 0u);
    const Geometry size = desktop_.geometry(window);
    EXPECT_LE(size.width, screen.width);
    EXPECT_LE(size.height, screen.height);
    EXPECT_GE(size.width, 400);
    close_and_expect_exit(*shell, window);
    std::ifstream kept(state_file());
    const std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_TRUE(text.starts_with("[Window]\nwidth=")) << text.substr(0, 64);
  }
}

TEST_F(KeptState, ZoomFollowsTheKeysAndTheWheelAndSurvivesARestart) {
  auto shell = start_shell();
  const ::Window window = desktop_.shell_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(reported("cookies-none"));
  const int width = desktop_.geometry(window).width;
  ASSERT_TRUE(reported("width-" + std::to_string(width)));
  // The page's CSS width at a zoom level, as WebKit rounds it (down).
  const auto css_width = [&](double zoom) {
    return "width-" + std::to_string(static_cast<int>(std::floor(width / zoom + 1e-9)));
  };
  struct Step {
    const char* input;
    double zoom;
  };
  const Step steps[] = {
      {"key ctrl+plus", 1.1},
      {"key ctrl+equal", 1.25},
      {"key ctrl+KP_Add", 1.5},
      {"key ctrl+minus", 1.25},
      {"key ctrl+KP_Subtract", 1.1},
      {"key ctrl+0", 1.0},
      {"keydown ctrl click 4 keyup ctrl", 1.1},
      {"keydown ctrl click 5 click 5 keyup ctrl", 0.9},
      {"keydown ctrl click 4 click 4 click 4 keyup ctrl", 1.25},
  };
  for (const auto& [input, zoom] : steps) {
    SCOPED_TRACE(input);
    const int before = probes(css_width(zoom));
    ASSERT_TRUE(xdotool(window, input));
    ASSERT_TRUE(reported(css_width(zoom), before))
        << "wanted " << css_width(zoom) << ", got " << service_.request("GET", "/__control/probes");
  }
  close_and_expect_exit(*shell, window);

  const int before = probes(css_width(1.25));
  const int unzoomed = probes(css_width(1.0));
  shell = start_shell();
  const ::Window again = desktop_.shell_window();
  ASSERT_NE(again, 0u);
  ASSERT_EQ(desktop_.geometry(again).width, width);
  EXPECT_TRUE(reported(css_width(1.25), before)) << service_.request("GET", "/__control/probes");
  // The kept zoom holds from the first layout on: the page never saw its width unzoomed, though
  // its load is issued while the window is still being put together.
  EXPECT_EQ(probes(css_width(1.0)), unzoomed) << service_.request("GET", "/__control/probes");
  close_and_expect_exit(*shell, again);
}

}  // namespace
