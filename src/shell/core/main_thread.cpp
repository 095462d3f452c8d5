/*
 * Records which thread is the main one, checks callers against it, and hands work over to it.
 * Posted functions travel on the heap through a GLib idle source, which runs them once and then
 * deletes them.
 */
#include "shell/core/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "shell/core/barrier.hpp"

namespace quorvin::shell {
namespace {

// A default id means that no thread has been recorded yet; on_main_thread() then answers true.
std::atomic<std::thread::id> main_thread_id{};

gboolean run_posted(gpointer data) {
  barrier("work posted to the main thread",
          [&] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

// Destroying the function destroys what it captured, so this too runs inside the barrier.
void delete_posted(gpointer data) {
  barrier("work posted to the main thread (release)", [&] {
    std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
  });
}

}  // namespace

void set_main_thread() noexcept {
  main_thread_id.store(std::this_thread::get_id());
}

bool on_main_thread() noexcept {
  const auto main = main_thread_id.load();
  return main == std::thread::id{} || main == std::this_thread::get_id();
}

void require_main_thread([[maybe_unused]] const char* where) noexcept {
#ifndef NDEBUG
  if (on_main_thread()) return;
  std::fprintf(stderr, "%s called off the main thread: GTK and WebKit are main-thread only\n",
               where);
  std::abort();
#endif
}

}  // namespace quorvin::shell

namespace quorvin::shell {

void post_to_main_thread(std::function<void()> fn) {
  // Ownership passes to the idle source, which frees it with delete_posted.
  auto heap = std::make_unique<std::function<void()>>(std::move(fn));
  // Default priority, above that of ordinary idle work, so redraws do not hold it back.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap.release(), delete_posted);
}

}  // namespace quorvin::shell
