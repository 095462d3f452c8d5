#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/command.hpp"
#include "shell/core/plugin.hpp"

namespace quorvin::shell {

using SetupStep = std::function<std::expected<void, std::string>(AppHandle app)>;
using RunEventHandler = std::function<void(AppHandle app, RunEvent& event)>;

// The session's end (SIGTERM at logout), Ctrl-C (SIGINT) and a closed terminal (SIGHUP) end the
// application as the user's own exit does, from the event loop: teardown runs, and a run-event
// handler may hold the exit back to finish what must not be cut short. From the first call to the
// end of the process none of them ends the process by itself: one that comes before the event
// loop runs ends the application as soon as it has started, and one during teardown or after it
// is the exit the process is already making. Call it first thing, before any thread starts, from
// the thread that runs the event loop; a program that blocked the signals from its own first
// moment gets them here (they are unblocked once watched). App::run calls it too.
void watch_exit_signals();

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // True when a service handed this process over to another one; run() then returns 0.
  bool handed_over() const;
  // Runs the event loop on the calling (main) thread until the application exits and returns
  // the exit code. A failing set-up step ends it with an error.
  std::expected<int, std::string> run(RunEventHandler on_event);

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(T value) {
    states_->manage(std::move(value));
    return *this;
  }
  Builder& setup(SetupStep step);
  // Receives every command call from a page that passed the permission check.
  Builder& invoke_handler(CommandDispatcher dispatcher);
  // Creates the event loop and initialises the services in registration order, then opens the
  // display, unless a service handed this process over to another one.
  std::expected<App, std::string> build(Context context) &&;

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unique_ptr<ManagedState> states_;
  SetupStep setup_;
  CommandDispatcher dispatcher_;
};

}  // namespace quorvin::shell
