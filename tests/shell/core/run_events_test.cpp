// Run events of the window shell, in a real GTK main loop under Xvfb.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/core/builder.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {
namespace {

Context bare_context() {
  Context context;
  context.config.identifier = "test.quorvin.run-events";
  context.config.product_name = "Run events";
  return context;
}

// Turns an event into a short text, so that a whole run can be compared as one list. An exit
// request carries a code when the program called `exit`, and none when the last window closed.
std::string describe(const RunEvent& event) {
  if (std::holds_alternative<ReadyEvent>(event)) return "ready";
  if (const auto* exit = std::get_if<ExitEvent>(&event))
    return "exit " + std::to_string(exit->code);
  const auto& request = std::get<ExitRequestedEvent>(event);
  return request.code() ? "exit requested " + std::to_string(*request.code()) : "exit requested";
}

TEST(RunEvents, SetUpRunsBeforeReadyAndAnExitCodeEndsTheLoop) {
  std::vector<std::string> seen;
  Builder builder;
  builder.setup([&](AppHandle) -> std::expected<void, std::string> {
    seen.push_back("setup");
    return {};
  });
  auto app = std::move(builder).build(bare_context());
  ASSERT_TRUE(app);
  // The desktop shows the product's name, not the identifier GLib would fall back to.
  EXPECT_STREQ(g_get_application_name(), "Run events");
  // So does the accessibility tree, whose root GTK would name after the identifier.
  EXPECT_STREQ(atk_object_get_name(atk_get_root()), "Run events");
  // `exit(3)` inside the ready handler does not end the run at once: a request carrying 3 comes
  // first, and as nothing prevents it, the exit event with 3 follows and `run` returns 3.
  auto code = app->run([&](AppHandle handle, RunEvent& event) {
    seen.push_back(describe(event));
    if (std::holds_alternative<ReadyEvent>(event)) handle.exit(3);
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "exit requested 3", "exit 3"}));
}

TEST(RunEvents, ClosingTheLastWindowRequestsExitWhichCanBeHeldBack) {
  std::vector<std::string> seen;
  Builder builder;
  builder.setup([](AppHandle handle) -> std::expected<void, std::string> {
    WindowOptions options;
    options.label = "only";
    options.url = "about:blank";
    auto window = handle.create_window(std::move(options));
    // A window that cannot be made fails the set-up step, so `run` returns the error instead of
    // waiting for a window to close.
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = std::move(builder).build(bare_context());
  ASSERT_TRUE(app);
  bool held = false;
  auto code = app->run([&](AppHandle handle, RunEvent& event) {
    seen.push_back(describe(event));
    if (std::holds_alternative<ReadyEvent>(event)) {
      ASSERT_TRUE(handle.window("only"));
      handle.window("only")->close();
    }
    // The `exit(0)` below raises a request of its own, with a code. Without the check for a
    // missing code, that second request would be held back as well.
    if (auto* request = std::get_if<ExitRequestedEvent>(&event); request && !request->code()) {
      // The user's request is held back once; the program then ends itself.
      ASSERT_FALSE(held);
      held = true;
      request->prevent();
      // The window is already out of the application's list when the request arrives.
      EXPECT_EQ(handle.window("only"), nullptr);
      // With the request prevented and no window left, nothing else would end the loop.
      handle.exit(0);
    }
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"ready", "exit requested", "exit requested 0", "exit 0"}));
}

TEST(RunEvents, AFailingSetUpStepStopsStartUpWithItsError) {
  bool ready = false;
  Builder builder;
  builder.setup([](AppHandle) -> std::expected<void, std::string> {
    return std::unexpected("no main window");
  });
  auto app = std::move(builder).build(bare_context());
  // Building succeeds even though the step fails: set-up steps run inside `run`, which is where
  // the error comes out.
  ASSERT_TRUE(app);
  auto code = app->run([&](AppHandle, RunEvent& event) {
    ready = ready || std::holds_alternative<ReadyEvent>(event);
  });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "no main window");
  EXPECT_FALSE(ready);
}

// Records when it ends.
class RecordingPlugin final : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>& ended)
      : name_(std::move(name)), ended_(ended) {}
  // The destructor writes the name, so the order of the entries is the order in which the plugins
  // end.
  ~RecordingPlugin() override { ended_.push_back(name_); }
  std::string_view name() const override { return name_; }
  std::expected<PluginStart, std::string> initialize(AppHandle) override {
    return PluginStart::Continue;
  }

 private:
  std::string name_;
  // Refers to the test's list, which must outlive the plugin; the test declares it before the
  // builder for that reason.
  std::vector<std::string>& ended_;
};

// Leaving the event loop ends what the application started before run() returns: pending calls
// are cancelled and the services end in reverse order; long-lived captures keep nothing alive.
TEST(RunEvents, TeardownCancelsPendingCallsAndEndsServicesInReverseOrder) {
  std::vector<std::string> ended;
  WeakAppHandle weak;
  CancelToken cancellation;
  {
    Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("first", ended));
    builder.plugin(std::make_unique<RecordingPlugin>("second", ended));
    auto app = std::move(builder).build(bare_context());
    ASSERT_TRUE(app);
    auto code = app->run([&](AppHandle handle, RunEvent& event) {
      if (!std::holds_alternative<ReadyEvent>(event)) return;
      // A strong handle kept here would hold the application alive past the block and make the
      // `weak.lock()` check below fail.
      weak = handle.weak();
      cancellation = handle.cancellation();
      handle.exit(0);
    });
    ASSERT_TRUE(code);
    // Checked while `app` still exists: the plugins have to end by the time `run` returns, not
    // when the application object is destroyed.
    EXPECT_EQ(ended, (std::vector<std::string>{"second", "first"}));
    EXPECT_TRUE(cancellation.cancelled());
  }
  // The block has destroyed `app`, the last owner the test had; a handle that still locks would
  // mean that some callback or service keeps the application alive.
  EXPECT_FALSE(weak.lock().has_value());
  // Runs what is still queued on the default context without waiting for more, so leftovers run
  // here, with the application gone, and not in a later test.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace quorvin::shell
