// What the shell guarantees across threads without a display: answers and posted work reach the
// main thread, an exception never leaves a callback of ours, and GTK entry points refuse other
// threads.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync/guarded.hpp"
#include "shell/core/app_core.hpp"
#include "shell/core/command.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/main_thread.hpp"

namespace quorvin::shell {
namespace {

// Spins the default main context (the shell's event loop) until `done` holds.
template <class Done>
bool spin_until(Done done) {
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override { set_main_thread(); }

  struct Delivered {
    CommandResult result;
    std::thread::id thread;
  };
  // A responder whose answers are recorded with the thread that delivered them.
  Responder responder(const std::string& command) {
    return Responder(command, [this](CommandResult result) {
      delivered_.push_back({std::move(result), std::this_thread::get_id()});
    });
  }
  std::vector<Delivered> delivered_;
};

TEST_F(Threads, AnswersGivenOnAnyThreadArriveOnceOnTheMainThread) {
  struct Case {
    const char* name;
    void (*act)(Responder&);
    CommandResult expected;
  };
  const Case cases[] = {
      {"resolved", [](Responder& r) { r.resolve("value"); }, nlohmann::json("value")},
      {"rejected, then answered again",
       [](Responder& r) {
         r.reject("first");
         r.resolve("second");
       },
       std::unexpected("first")},
      {"dropped with its own unanswered error",
       [](Responder& r) { r.set_unanswered_error("Could not do it"); },
       std::unexpected("Could not do it")},
      {"dropped", [](Responder&) {}, std::unexpected("Command c was not answered")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivered_.clear();
    std::thread worker([r = responder("c"), act = c.act]() mutable {
      act(r);
      Responder gone = std::move(r);  // dropped on the worker
    });
    worker.join();
    EXPECT_TRUE(delivered_.empty()) << "delivered off the event loop";
    ASSERT_TRUE(spin_until([&] { return !delivered_.empty(); }));
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].result, c.expected);
    EXPECT_EQ(delivered_[0].thread, std::this_thread::get_id());
  }
}

TEST_F(Threads, AnAnswerOnTheMainThreadIsDeliveredAtOnce) {
  auto r = responder("c");
  EXPECT_TRUE(r.resolve(1));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_FALSE(r.reject("late"));
}

// An exception thrown by posted work is reported once, naming where, and goes no further; a
// lock it held is broken from then on.
TEST_F(Threads, AnEscapingExceptionStopsAtTheBarrierAndBreaksTheLockItHeld) {
  base::Guarded<int> guarded(0);
  std::atomic<bool> ran = false;
  std::thread([&] {
    post_to_main_thread([&] {
      auto held = guarded.lock();
      **held = 1;
      ran = true;
      throw std::runtime_error("half way through");
    });
  }).join();
  bool after = false;
  post_to_main_thread([&] { after = true; });

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(spin_until([&] { return after; }));
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reported, "exception escaped work posted to the main thread: half way through\n");
  EXPECT_FALSE(guarded.lock().has_value());
  EXPECT_TRUE(guarded.broken());

  EXPECT_EQ(barrier_or("a callback", 7, []() -> int { throw 1; }), 7);
}

TEST_F(Threads, MainThreadOnlyEntryPointsStopOtherThreads) {
  EXPECT_TRUE(on_main_thread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
#ifndef NDEBUG
  EXPECT_DEATH(std::thread([] { require_main_thread("Window::show"); }).join(),
               "Window::show called off the main thread");
  // The application's state tears GTK down with it: its last handle is dropped on the main
  // thread only.
  auto core = std::make_shared<AppCore>();
  EXPECT_DEATH(std::thread([last = std::move(core)]() mutable { last.reset(); }).join(),
               "~AppCore called off the main thread");
#endif
}

// Work still queued when the process ends is neither run nor destroyed (what it holds may belong
// to libraries already gone), and stays reachable: in the asan build LeakSanitizer, which runs as
// the process exits, would otherwise end it with a status of its own.
TEST(WorkQueuedAtExit, IsKeptNeitherRunNorDestroyed) {
  constexpr int kRan = 3;
  constexpr int kDestroyed = 4;
  struct Telltale {
    Telltale() = default;
    Telltale(const Telltale&) = default;
    Telltale(Telltale&& other) noexcept : live(std::exchange(other.live, false)) {}
    Telltale& operator=(const Telltale&) = delete;
    ~Telltale() {
      if (live) std::_Exit(kDestroyed);
    }
    bool live = true;
  };
  EXPECT_EXIT(
      {
        set_main_thread();
        post_to_main_thread([telltale = Telltale{}] { std::_Exit(kRan); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvin::shell
