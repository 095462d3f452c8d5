#include "shell/foundation/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/foundation/barrier.hpp"

namespace quorvin::shell {
namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_queued(gpointer);

// Work posted to the main thread waits here, in order. The queue's own mutex, not the main
// context's, hands each item over, so the hand-over is visible to race detectors as well.
class MainQueue {
 public:
  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::make_unique<std::function<void()>>(std::move(fn)));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, nullptr, nullptr);
  }

  void run() {
    std::deque<std::unique_ptr<std::function<void()>>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
      scheduled_ = false;
    }
    for (auto& item : batch) {
      barrier("work posted to the main thread", [&] {
        auto fn = std::move(item);
        (*fn)();
      });
    }
  }

  std::mutex mutex_;
  std::deque<std::unique_ptr<std::function<void()>>> items_;
  bool scheduled_ = false;
};

// The queue is never destroyed, so work still queued when the process ends is neither run nor
// destroyed (what it holds may belong to libraries that are already gone), and it stays
// reachable from here: a leak checker counts it as kept, not lost.
MainQueue& main_queue() {
  alignas(MainQueue) static std::byte storage[sizeof(MainQueue)];
  static MainQueue* const queue = std::construct_at(reinterpret_cast<MainQueue*>(storage));
  return *queue;
}

// Reaches the queue through main_queue() rather than a pointer passed through GLib, so that the
// main thread sees the queue's construction on another thread through the static's guard, which
// race detectors follow, and not only through the main context's lock, which they cannot see.
gboolean run_queued(gpointer) {
  main_queue().run();
  return G_SOURCE_REMOVE;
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
  main_queue().post(std::move(fn));
}

}  // namespace quorvin::shell
