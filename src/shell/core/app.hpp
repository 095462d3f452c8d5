#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/context.hpp"
#include "shell/core/managed_state.hpp"
#include "shell/core/run_event.hpp"
#include "shell/core/window.hpp"
#include "shell/runtime/cancel.hpp"

namespace quorvin::shell {

struct AppCore;
class WeakAppHandle;
class Runtime;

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
  // Any thread; the window itself is used on the main thread only.
  std::shared_ptr<Window> window(std::string_view label) const;

  // Asks the application to end with `code`; raises an exit request that carries the code.
  // May be called from any thread.
  void exit(int code) const;
  // Runs `fn` on the main thread, from the event loop. May be called from any thread.
  void post_to_main(std::function<void()> fn) const;
  // The application's own cancellation, the root of all others: cancelled first when the
  // application tears down. Asynchronous calls made for the application rather than for one
  // window pass it; sources made under it (CancelSource(token)) end with it.
  CancelToken cancellation() const;
  // Background tasks and blocking workers, made when first asked for; their token is made under
  // the application's, and they are joined when the application tears down. Main thread.
  std::expected<Runtime*, std::string> runtime() const;

  // For captures that live long (signal handlers, timers, posted work): it does not keep the
  // application alive.
  WeakAppHandle weak() const;

  AppCore& core() const { return *core_; }

 private:
  ManagedState& states() const;
  [[noreturn]] static void missing_state(const char* type);
  std::shared_ptr<AppCore> core_;
};

class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  // The application while it still lives.
  std::optional<AppHandle> lock() const {
    if (auto core = core_.lock()) return AppHandle(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<AppCore> core_;
};

}  // namespace quorvin::shell
