// What is in flight for a window ends with it: a script evaluation whose window is destroyed, or
// whose application tears down, answers "window is gone" once, quietly, and after the window
// object has been freed, so it cannot have called back into it. What arrives once the window is
// gone (a context-menu action, a bridge message, a command's late answer) touches nothing. Real
// web views under Xvfb; the sanitizer run shows that nothing freed is touched.

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/builder.hpp"
#include "shell/core/web_window.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {
namespace {

// Never settles: the call stays in flight until something ends it.
constexpr char kHangingCall[] = "await new Promise(() => {}); return 1;";
constexpr int kHungExit = 99;

Context bare_context() {
  Context context;
  context.config.identifier = "test.quorvin.window-cancellation";
  context.config.product_name = "Window cancellation";
  return context;
}

std::expected<void, std::string> open_window(AppHandle app) {
  WindowOptions options;
  options.label = "w";
  options.url = "about:blank";
  auto window = app.create_window(std::move(options));
  if (!window) return std::unexpected(window.error());
  return {};
}

// Ends a run that would otherwise hang with a status no test expects.
class HangGuard {
 public:
  explicit HangGuard(WeakAppHandle app) : app_(std::move(app)) {
    source_ = g_timeout_add_seconds(30, &HangGuard::fire, this);
  }
  ~HangGuard() {
    if (source_) g_source_remove(source_);
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  static gboolean fire(gpointer self) {
    auto& guard = *static_cast<HangGuard*>(self);
    guard.source_ = 0;
    if (auto app = guard.app_.lock()) app->exit(kHungExit);
    return G_SOURCE_REMOVE;
  }
  WeakAppHandle app_;
  guint source_ = 0;
};

// Runs an application whose `setup` opens the window "w" (by default on about:blank), under a
// HangGuard made when it is ready, and hands every event to `on_event`.
std::expected<int, std::string> run_with_window(const RunEventHandler& on_event,
                                                SetupStep setup = open_window,
                                                CommandDispatcher dispatcher = {},
                                                Context context = bare_context()) {
  std::unique_ptr<HangGuard> guard;
  Builder builder;
  builder.setup(std::move(setup));
  builder.invoke_handler(std::move(dispatcher));
  auto app = std::move(builder).build(std::move(context));
  if (!app) return std::unexpected(app.error());
  auto code = app->run([&](AppHandle handle, RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event))
      guard = std::make_unique<HangGuard>(handle.weak());
    on_event(handle, event);
  });
  guard.reset();
  return code;
}

// Iterates the default context until `done` holds or `seconds` have passed; false at the limit.
bool iterate_until(const std::function<bool()>& done, guint seconds) {
  bool expired = false;
  const guint limit = g_timeout_add_seconds(
      seconds,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(limit);
  return done();
}

struct Answer {
  int calls = 0;
  std::string error;
  bool window_freed = false;  // when the answer came
  WeakAppHandle app;          // asked to exit once the answer is in, when set
};

// The call in flight answered exactly once, quietly, and only after its window was freed.
void expect_answered_once_after_free(const Answer& answer) {
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.error, "window is gone");
  EXPECT_TRUE(answer.window_freed) << "answered while the window could still be called back";
}

// Starts the hanging call, then `next` once the page has certainly reached its await: the web
// process answers evaluations in order.
void start_hanging_call(const std::shared_ptr<Window>& window, Answer& answer,
                        std::function<void(const std::shared_ptr<Window>&)> next) {
  std::weak_ptr<Window> weak = window;
  window->eval_with_result("1", [weak, &answer, next](nlohmann::json, std::string first) {
    ASSERT_EQ(first, "");
    auto live = weak.lock();
    ASSERT_TRUE(live);
    live->call_async_function(kHangingCall, [weak, &answer](nlohmann::json, std::string error) {
      ++answer.calls;
      answer.error = std::move(error);
      answer.window_freed = weak.expired();
      if (auto app = answer.app.lock()) app->exit(0);
    });
    live->eval_with_result("2", [weak, next](nlohmann::json, std::string second) {
      ASSERT_EQ(second, "");
      if (auto reached = weak.lock()) next(reached);
    });
  });
}

TEST(WindowCancellation, AWindowDestroyedWithACallInFlightAnswersItOnceAfterItIsFreed) {
  Answer answer;
  CancelToken window_token;
  CancelToken app_token;
  bool app_cancelled_with_window = true;
  auto code = run_with_window([&](AppHandle handle, RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) {
      answer.app = handle.weak();
      app_token = handle.cancellation();
      auto window = handle.window("w");
      ASSERT_TRUE(window);
      window_token = window->cancellation();
      start_hanging_call(window, answer, [&](const std::shared_ptr<Window>& reached) {
        reached->close();
        app_cancelled_with_window = app_token.cancelled();
      });
    }
    // The last window closing asks to exit: held back until the call has answered, which
    // shows that the window's own going ended it, not the application's teardown.
    if (auto* request = std::get_if<ExitRequestedEvent>(&event); request && !request->code()) {
      EXPECT_TRUE(window_token.cancelled()) << "the window went without cancelling its calls";
      if (answer.calls == 0) request->prevent();
    }
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "the call in flight never answered";
  EXPECT_FALSE(app_cancelled_with_window) << "a window's going cancelled the application";
  expect_answered_once_after_free(answer);
}

// Leaving the event loop with the window open: the application's cancellation reaches the
// window's calls before the window closes.
TEST(WindowCancellation, TeardownCancelsTheCallsOfAWindowStillOpen) {
  Answer answer;
  CancelToken window_token;
  CancelCallback on_window_cancelled;
  bool open_when_cancelled = false;
  {
    auto code = run_with_window([&](AppHandle handle, RunEvent& event) {
      if (!std::holds_alternative<ReadyEvent>(event)) return;
      auto window = handle.window("w");
      ASSERT_TRUE(window);
      window_token = window->cancellation();
      on_window_cancelled =
          window_token.on_cancel([&open_when_cancelled, weak = std::weak_ptr<Window>(window)] {
            auto still = weak.lock();
            open_when_cancelled = still && still->is_alive();
          });
      start_hanging_call(window, answer, [weak = handle.weak()](const std::shared_ptr<Window>&) {
        if (auto running = weak.lock()) running->exit(0);
      });
    });
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
  }
  on_window_cancelled.reset();
  // The answer comes from the web view's task, on the default context; a missing one fails the
  // test at the time limit instead of hanging it.
  ASSERT_TRUE(iterate_until([&] { return answer.calls > 0; }, 30)) << "the call never answered";
  EXPECT_TRUE(window_token.cancelled());
  EXPECT_TRUE(open_when_cancelled) << "the window closed before its calls were cancelled";
  expect_answered_once_after_free(answer);
}

// The menu the window makes for a link it does not show, as WebKit would ask for it.
GObjectPtr<WebKitContextMenu> context_menu_for_link(WebKitWebView* view, const char* link) {
  GObjectPtr<WebKitContextMenu> menu(webkit_context_menu_new());
  GObjectPtr<WebKitHitTestResult> hit(WEBKIT_HIT_TEST_RESULT(
      g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, "context", WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK,
                   "link-uri", link, nullptr)));
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "context-menu", menu.get(), event, hit.get(), &handled);
  gdk_event_free(event);
  return menu;
}

GObjectPtr<GAction> action_named(WebKitContextMenu* menu, const char* name) {
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    GAction* action = webkit_context_menu_item_get_gaction(WEBKIT_CONTEXT_MENU_ITEM(item->data));
    if (action && g_strcmp0(g_action_get_name(action), name) == 0) return retain(action);
  }
  return {};
}

// "Open Link in Browser" chosen once the window is freed opens nothing; chosen while it is open,
// the same action opens the link, so the action is the window's own.
TEST(WindowGone, AContextMenuActionChosenAfterItsWindowIsFreedDoesNothing) {
  int opened = 0;
  std::optional<int> opened_while_open;
  bool freed_before_choice = false;
  const SetupStep setup = [&opened](AppHandle app) -> std::expected<void, std::string> {
    WindowOptions options;
    options.label = "w";
    options.url = "about:blank";
    options.on_new_window = [&opened](std::string_view) {
      ++opened;
      return true;
    };
    if (auto window = app.create_window(std::move(options)); !window) {
      return std::unexpected(window.error());
    }
    return {};
  };
  auto code = run_with_window(
      [&](AppHandle handle, RunEvent& event) {
        if (!std::holds_alternative<ReadyEvent>(event)) return;
        std::weak_ptr<Window> weak = handle.window("w");
        auto window = weak.lock();
        ASSERT_TRUE(window);
        auto menu = context_menu_for_link(window->web_view(), "https://elsewhere.example/");
        auto action = action_named(menu.get(), "open-link-elsewhere");
        ASSERT_TRUE(action) << "no action offered for a link the window does not show";
        g_action_activate(action.get(), nullptr);
        opened_while_open = opened;
        window->close();
        window.reset();
        freed_before_choice = weak.expired();
        g_action_activate(action.get(), nullptr);
      },
      setup);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(opened_while_open, 1);
  EXPECT_TRUE(freed_before_choice);
  EXPECT_EQ(opened, 1) << "an action chosen after its window went still opened its link";
}

// A page calls a command whose handler answers later. Its window goes: a message its bridge
// delivers after GTK destroyed the window reaches no handler and is answered with nothing, and
// the late answer, given once the window object is freed, is dropped.
TEST(WindowGone, ABridgeMessageAndACommandsAnswerAfterTheWindowIsGoneTouchNothing) {
  constexpr char kPage[] = "https://app.example/";
  Context context = bare_context();
  context.names.page_interface = "__quorvinTest";
  context.names.script_world = "quorvinTest";
  ResolvedPermissions tables;
  tables.allowed["hold"] = {Grant{"https://app.example", {"w"}, {}, std::nullopt}};
  auto access = AccessControl::compile(tables, "quorvin://localhost");
  ASSERT_TRUE(access) << access.error();
  context.permissions = std::move(*access);

  int dispatched = 0;
  bool called_from_its_window = false;
  std::optional<Responder> held;
  int late_sends = 0;
  bool freed_before_answer = false;
  bool answered_late = true;
  WeakAppHandle app;

  // Once the page's call is held, the window goes while the test still holds the object.
  auto close_window = [&] {
    auto running = app.lock();
    ASSERT_TRUE(running);
    std::weak_ptr<Window> weak = running->window("w");
    auto window = std::dynamic_pointer_cast<WebWindow>(weak.lock());
    ASSERT_TRUE(window);
    window->close();
    window->receive_call(R"({"command":"hold","args":{}})",
                         [&late_sends](CommandResult) { ++late_sends; });
    window.reset();
    freed_before_answer = weak.expired();
    answered_late = held && held->resolve("late");
    held.reset();
  };
  const CommandDispatcher dispatcher = [&](CommandCall& call) {
    if (call.command != "hold") return false;
    ++dispatched;
    app = call.app.weak();
    called_from_its_window = call.window && call.window->label() == "w";
    held.emplace(std::move(call.responder));
    call.app.post_to_main(close_window);
    return true;
  };
  const SetupStep setup = [kPage](AppHandle handle) -> std::expected<void, std::string> {
    WindowOptions options;
    options.label = "w";
    options.url = "about:blank";
    options.on_navigation = [kPage](std::string_view url) { return url == kPage; };
    const WeakAppHandle weak = handle.weak();
    options.on_page_loaded = [weak, kPage] {
      auto running = weak.lock();
      auto window = running ? running->window("w") : nullptr;
      if (window && window->url() == kPage) window->eval("__quorvinTest.invoke('hold', {})");
    };
    auto window = handle.create_window(std::move(options));
    if (!window) return std::unexpected(window.error());
    webkit_web_view_load_html((*window)->web_view(), "<p>dashboard</p>", kPage);
    return {};
  };
  auto code = run_with_window([](AppHandle, RunEvent&) {}, setup, dispatcher, std::move(context));
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "the page's call never reached its handler";
  EXPECT_EQ(dispatched, 1) << "a message for a gone window reached the handler";
  EXPECT_TRUE(called_from_its_window);
  EXPECT_EQ(late_sends, 0) << "a message for a gone window was answered";
  EXPECT_TRUE(freed_before_answer);
  EXPECT_TRUE(answered_late) << "the held call was answered before its late answer";
}

}  // namespace
}  // namespace quorvin::shell
