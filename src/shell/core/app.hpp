#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/context.hpp"
#include "shell/core/managed_state.hpp"
#include "shell/core/run_event.hpp"
#include "shell/core/window.hpp"

namespace quorvin::shell {

struct AppCore;

// Copyable handle to the running application, reachable from every handler.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const Context& context() const;

  template <class T>
  T* try_state() const {
    return states().get<T>();
  }
  // The managed state of type T; a type that was never registered is a programming error.
  template <class T>
  T& state() const {
    T* value = states().get<T>();
    if (!value) missing_state(typeid(T).name());
    return *value;
  }
  template <class T>
  void manage(T value) const {
    states().manage(std::move(value));
  }

  // Main thread only.
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options) const;
  std::shared_ptr<Window> window(std::string_view label) const;

  // Asks the application to end with `code`; raises an exit request that carries the code.
  // May be called from any thread.
  void exit(int code) const;
  // Runs `fn` on the main thread, from the event loop. May be called from any thread.
  void post_to_main(std::function<void()> fn) const;

  AppCore& core() const { return *core_; }

 private:
  ManagedState& states() const;
  [[noreturn]] static void missing_state(const char* type);
  std::shared_ptr<AppCore> core_;
};

}  // namespace quorvin::shell
