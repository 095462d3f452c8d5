#pragma once

// Thread affinity: GTK and WebKit are touched on the main thread only. The thread that builds
// the application is the main thread.

#include <functional>

namespace quorvin::shell {

// Records the calling thread as the main thread.
void set_main_thread() noexcept;
// True on the main thread, and before any application was built.
bool on_main_thread() noexcept;
// In debug and test builds, stops the process with a message naming `where` when called off the
// main thread; does nothing in release builds.
void require_main_thread(const char* where) noexcept;

// Runs `fn` on the main thread, from the event loop (the default main context), behind the
// exception barrier. May be called from any thread. What `fn` captures is destroyed on the main
// thread too.
void post_to_main_thread(std::function<void()> fn);

}  // namespace quorvin::shell
