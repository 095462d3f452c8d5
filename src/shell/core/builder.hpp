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
