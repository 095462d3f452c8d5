// The window's daily use natively on Wayland, inside GNOME Shell (tests/support/gnome-session):
// the built `quorvin` program started as a desktop starts it, restarted where the behaviour is
// about a restart, and driven by GNOME's own virtual keyboard and pointer, so every key passes
// through the compositor's focus as a user's does. The window's size, maximised state and close
// go through GNOME Shell's window manager (org.gnome.Shell.Eval). The pages are those of the
// Xvfb runs (kept_state_test, window_keys_test); they report what they see to the local service.
// Outside GNOME Shell every case skips.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/gnome_shell.hpp"
#include "support/local_service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using quorvin::testing::eventually;
using quorvin::testing::gnome_eval;

// Polls `read` until its value has stayed the same over ten polls (half a second), for what
// GNOME and the page still adjust after an event.
template <typename Read>
bool settles(Read read) {
  std::optional<std::invoke_result_t<Read&>> last;
  int unchanged = 0;
  return eventually([&] {
    auto now = read();
    unchanged = last && now == *last ? unchanged + 1 : 0;
    last = std::move(now);
    return unchanged >= 10;
  });
}

// The shell's window as GNOME's window manager has it.
constexpr char kWindow[] = R"(
  const window = global.get_window_actors().map(actor => actor.meta_window)
      .find(window => window.get_title() === 'Quorvin');)";

struct Managed {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool focused = false;
};

std::string describe(const std::optional<Managed>& window) {
  if (!window) return "no window";
  return std::to_string(window->width) + "x" + std::to_string(window->height) + "+" +
         std::to_string(window->x) + "+" + std::to_string(window->y) +
         (window->maximized ? " maximised" : "") + (window->focused ? " focused" : "");
}

std::optional<Managed> shell_window() {
  const json found = gnome_eval(std::string(kWindow) + R"(
    const frame = window?.get_frame_rect();
    window ? { x: frame.x, y: frame.y, width: frame.width, height: frame.height,
               maximized: window.maximized_horizontally && window.maximized_vertically,
               focused: global.display.focus_window === window } : null)");
  if (!found.is_object() || found.contains("error")) return std::nullopt;
  return Managed{found["x"],      found["y"],         found["width"],
                 found["height"], found["maximized"], found["focused"]};
}

// What the window manager does for a user's drag of the edge, title-bar button or close.
void manage(const std::string& action) {
  const json done = gnome_eval(std::string(kWindow) + action + "; true");
  ASSERT_EQ(done, true) << done.dump();
}

// Linux input codes of the keys the cases press.
enum Key : int {
  kCtrl = 29,
  kShift = 42,
  kEqual = 13,
  kEnter = 28,
  kF5 = 63,
  kQ = 16,
  kF = 33,
};

// Presses the keys in order and releases them in reverse, on GNOME's virtual keyboard.
void press(const std::vector<int>& keys) {
  std::string script = "const { Clutter, GLib } = imports.gi; const k = global.quorvinKeyboard;";
  for (const int key : keys) {
    script += "k.notify_key(GLib.get_monotonic_time(), " + std::to_string(key) +
              ", Clutter.KeyState.PRESSED);";
  }
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    script += "k.notify_key(GLib.get_monotonic_time(), " + std::to_string(*key) +
              ", Clutter.KeyState.RELEASED);";
  }
  const json done = gnome_eval(script + "true");
  ASSERT_EQ(done, true) << done.dump();
}

void type_word(const std::string& word) {
  // The lower-case letters' codes on the keyboard's layout (us).
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr int kFirst[] = {16, 30, 44};
  for (const char letter : word) {
    for (std::size_t row = 0; row < std::size(kRows); ++row) {
      if (const auto at = kRows[row].find(letter); at != std::string_view::npos) {
        press({kFirst[row] + static_cast<int>(at)});
      }
    }
  }
}

// A click in the middle of the window with GNOME's virtual pointer, so that the page has the
// keyboard's focus as after a user's click.
void click_into(const Managed& window) {
  const json done = gnome_eval(
      "const { Clutter, GLib } = imports.gi; const p = global.quorvinPointer;"
      "p.notify_absolute_motion(GLib.get_monotonic_time(), " +
      std::to_string(window.x + window.width / 2) + ", " +
      std::to_string(window.y + window.height / 2) +
      ");"
      "p.notify_button(GLib.get_monotonic_time(), 272, Clutter.ButtonState.PRESSED);"
      "p.notify_button(GLib.get_monotonic_time(), 272, Clutter.ButtonState.RELEASED); true");
  ASSERT_EQ(done, true) << done.dump();
}

// The shell's environment in an AddressSanitizer build: at the program's ordinary exit in this
// GNOME Wayland session LeakSanitizer reports one 16 KiB block from g_malloc with no frame above
// it (Debian's libraries have no frame pointers), which no suppression can name without hiding
// every GLib allocation; it does not appear under Xvfb. Leak checking stays on for the same
// program there (kept_state_test, window_keys_test); here ASan's other checks stay.
std::vector<std::string> shell_environment() {
  const char* options = getenv("ASAN_OPTIONS");
  if (!options) return {};
  return {std::string("ASAN_OPTIONS=") + options + ":detect_leaks=0"};
}

// The shell, killed if still running at the end.
class Process : public quorvin::testing::ChildProcess {
 public:
  explicit Process(std::vector<std::string> argv)
      : ChildProcess(std::move(argv), shell_environment()) {}

  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    eventually([&] { return exit_status().has_value(); }, timeout);
    return exit_status();
  }
};

class DailyUse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUORVIN_GNOME_SHELL")) GTEST_SKIP() << "runs inside GNOME Shell only";
    // Each case starts as a first start does.
    for (const char* base : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      std::filesystem::remove_all(std::filesystem::path(getenv(base)) / "cz.quorvin.app");
    }
  }

  // Started as the desktop's launcher starts it (no arguments), once its window has the focus
  // and the page the keyboard's.
  Managed start(std::unique_ptr<Process>& shell) {
    shell = std::make_unique<Process>(std::vector<std::string>{QUORVIN_EXECUTABLE});
    std::optional<Managed> window;
    EXPECT_TRUE(eventually([&] { return (window = shell_window()) && window->focused; }))
        << "no focused window titled Quorvin";
    if (!window) return {};
    // GNOME may still be placing or maximising it: keys and the click wait until it stays put.
    EXPECT_TRUE(settles([&] { return describe(window = shell_window()); })) << describe(window);
    if (!window) return {};
    click_into(*window);
    return *window;
  }

  void close_and_expect_exit(Process& shell) {
    manage("window.delete(global.get_current_time())");
    EXPECT_EQ(shell.wait_exit(10s), 0);
  }

  void use_pages(const char* folder) {
    service_ = std::make_unique<quorvin::testing::LocalService>(
        std::vector<std::string>{"--pages", folder});
  }
  json probes() {
    return json::parse(service_->request("GET", "/__control/probes"), nullptr, false);
  }
  int probe(const std::string& name) {
    const json counts = probes();
    return counts.is_object() ? counts.value(name, 0) : 0;
  }
  // Waits until the page has reported `name` more than `before` times.
  bool reported(const std::string& name, int before = 0) {
    return eventually([&] { return probe(name) > before; });
  }
  // The CSS widths the kept-state page has reported (it reports each change).
  std::vector<int> reported_widths() {
    std::vector<int> widths;
    const json counts = probes();
    for (const auto& [name, count] : counts.items()) {
      if (name.starts_with("width-")) widths.push_back(std::stoi(name.substr(6)));
    }
    return widths;
  }

  std::unique_ptr<quorvin::testing::LocalService> service_;
};

TEST_F(DailyUse, SizeMaximisedStateAndZoomSurviveARestart) {
  use_pages(QUORVIN_KEPT_STATE_PAGES);
  std::unique_ptr<Process> shell;
  int css_width = 0;
  {
    start(shell);
    ASSERT_TRUE(reported("cookies-none"));
    ASSERT_TRUE(eventually([&] { return !reported_widths().empty(); })) << probes().dump();
    const auto before_resize = reported_widths();
    // A first start fills the work area, which GNOME maximises as it maps it (mutter's
    // auto-maximise): the user takes it out of that first.
    manage(
        "window.unmaximize(imports.gi.Meta.MaximizeFlags.BOTH);"
        "window.move_resize_frame(true, 40, 40, 900, 640)");
    ASSERT_TRUE(eventually([] {
      const auto window = shell_window();
      return window && window->width == 900 && window->height == 640;
    })) << describe(shell_window());
    ASSERT_TRUE(eventually([&] { return reported_widths().size() > before_resize.size(); }))
        << probes().dump();
    // Settled: the page has reported no new width for a while.
    ASSERT_TRUE(settles([&] { return reported_widths(); })) << probes().dump();
    // The page reports each CSS width it gets, also on the way to 900 px (the counts do not keep
    // their order): after Ctrl+plus, one of those widths comes again at 110 %, as WebKit rounds
    // it down.
    const auto before_zoom = reported_widths();
    ASSERT_NO_FATAL_FAILURE(press({kCtrl, kShift, kEqual}));  // Ctrl+plus
    ASSERT_TRUE(eventually([&] {
      for (const int width : reported_widths()) {
        if (std::ranges::find(before_zoom, width) != before_zoom.end()) continue;
        for (const int unzoomed : before_zoom) {
          if (width == static_cast<int>(std::floor(unzoomed / 1.1 + 1e-9))) css_width = width;
        }
      }
      return css_width != 0;
    })) << probes().dump();
    close_and_expect_exit(*shell);
  }
  {
    const int before = probe("width-" + std::to_string(css_width));
    const Managed window = start(shell);
    EXPECT_EQ(window.width, 900);
    EXPECT_EQ(window.height, 640);
    EXPECT_FALSE(window.maximized);
    EXPECT_TRUE(reported("width-" + std::to_string(css_width), before)) << probes().dump();
    manage("window.maximize(imports.gi.Meta.MaximizeFlags.BOTH)");
    ASSERT_TRUE(eventually([] { return shell_window() && shell_window()->maximized; }));
    close_and_expect_exit(*shell);
  }
  {
    start(shell);
    EXPECT_TRUE(eventually([] { return shell_window() && shell_window()->maximized; }));
    // The size kept while maximised is the one from before.
    manage("window.unmaximize(imports.gi.Meta.MaximizeFlags.BOTH)");
    EXPECT_TRUE(eventually([] {
      const auto window = shell_window();
      return window && window->width == 900 && window->height == 640;
    }));
    close_and_expect_exit(*shell);
  }
}

TEST_F(DailyUse, F5ReloadsAndCtrlQQuitsWithStatusZero) {
  use_pages(QUORVIN_KEYS_PAGES);
  std::unique_ptr<Process> shell;
  start(shell);
  ASSERT_TRUE(reported("show-first")) << probes().dump();
  const int shown = probe("show-first");
  ASSERT_NO_FATAL_FAILURE(press({kF5}));
  EXPECT_TRUE(reported("show-first", shown)) << probes().dump();
  ASSERT_NO_FATAL_FAILURE(press({kCtrl, kQ}));
  EXPECT_EQ(shell->wait_exit(10s), 0);
}

TEST_F(DailyUse, FindScrollsAWordFarDownThePageIntoView) {
  use_pages(QUORVIN_KEYS_PAGES);
  std::unique_ptr<Process> shell;
  start(shell);
  ASSERT_TRUE(reported("show-first")) << probes().dump();
  // The bar takes its row from the page, which sees that as a resize.
  const int resized = probe("resized");
  ASSERT_NO_FATAL_FAILURE(press({kCtrl, kF}));
  ASSERT_TRUE(reported("resized", resized)) << probes().dump();
  type_word("zanzibar");
  ASSERT_NO_FATAL_FAILURE(press({kEnter}));
  EXPECT_TRUE(reported("scrolled-far")) << probes().dump();
  close_and_expect_exit(*shell);
}

}  // namespace
