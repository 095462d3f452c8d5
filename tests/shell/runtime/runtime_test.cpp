// What the runtime promises: tasks and jobs run off the caller's thread, waits end at the deadline
// or at cancellation without spinning, and teardown leaves nothing running.

#include "shell/runtime/runtime.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvin::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that a test which reaches it has hung.
constexpr auto kHang = 1h;
// Anything that should be prompt finishes well within this.
constexpr auto kPrompt = 2s;

// Opens once; waits for it end after a time limit, so a broken runtime fails instead of hanging.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts arrivals; wait() ends once `count` have arrived.
class Arrivals {
 public:
  void arrive() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

template <class Fn>
Clock::duration time_of(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

TEST(CancelToken, WaitsEndAtTheDeadlineOrAtCancellation) {
  CancelSource source;
  const CancelToken token = source.token();
  EXPECT_FALSE(token.cancelled());
  bool completed = false;
  EXPECT_GE(time_of([&] { completed = token.wait_for(30ms); }), 30ms);
  EXPECT_TRUE(completed) << "a wait that reached its deadline reports it was not cancelled";

  EXPECT_TRUE(CancelToken().wait_for(1ms)) << "a default token is never cancelled";

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.cancel();
  });
  EXPECT_LT(time_of([&] { completed = token.wait_for(kHang); }), kPrompt);
  canceller.join();
  EXPECT_FALSE(completed);
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(source.token().cancelled()) << "tokens made after the cancellation see it too";
  EXPECT_LT(time_of([&] { completed = token.wait_for(kHang); }), kPrompt);
  EXPECT_FALSE(completed);
}

// Whether a handler (a wait's) is connected to the token's cancellation.
bool someone_waits_on(const CancelToken& token) {
  return g_signal_has_handler_pending(token.cancellable(),
                                      g_signal_lookup("cancelled", G_TYPE_CANCELLABLE), 0, TRUE);
}

// The application's source, a window's and the runtime's under it, a task's under the runtime's.
TEST(CancelSource, CancellingReachesTheSourcesMadeUnderItAndNeverItsParent) {
  CancelSource root;
  CancelSource window(root.token());
  CancelSource runtime(root.token());
  CancelSource task(runtime.token());

  window.cancel();
  EXPECT_TRUE(window.cancelled());
  EXPECT_FALSE(root.cancelled()) << "a window's going cancelled the application";
  EXPECT_FALSE(runtime.cancelled());

  CancelToken outlived;
  {
    CancelSource gone(root.token());
    outlived = gone.token();
  }
  EXPECT_TRUE(outlived.cancelled()) << "a source that goes cancels its tokens";

  root.cancel();  // reaches no source that has gone
  EXPECT_TRUE(runtime.cancelled());
  EXPECT_TRUE(task.cancelled()) << "two levels below the root";
  EXPECT_TRUE(CancelSource(root.token()).cancelled()) << "made under a cancelled parent";
  EXPECT_FALSE(CancelSource(CancelToken()).cancelled());
}

TEST(CancelToken, CallbacksRunOnceAtTheCancellationOrAtOnceAfterIt) {
  CancelSource source;
  int kept_runs = 0;
  int dropped_runs = 0;
  const CancelCallback kept = source.token().on_cancel([&] { ++kept_runs; });
  CancelCallback dropped = source.token().on_cancel([&] { ++dropped_runs; });
  CancelCallback moved = std::move(dropped);
  moved.reset();
  source.cancel();
  source.cancel();
  EXPECT_EQ(kept_runs, 1);
  EXPECT_EQ(dropped_runs, 0) << "a callback ran after it was dropped";

  int late_runs = 0;
  const CancelCallback late = source.token().on_cancel([&] { ++late_runs; });
  EXPECT_EQ(late_runs, 1) << "a callback on a cancelled token runs at once";

  int never_runs = 0;
  const CancelCallback never = CancelToken().on_cancel([&] { ++never_runs; });
  EXPECT_EQ(never_runs, 0);
  EXPECT_EQ(CancelToken().cancellable(), nullptr) << "GIO calls get no cancellable";
}

// The runtime's waits hear the application's cancellation, from whichever thread it comes.
TEST(CancelToken, AWaitEndsWhenTheRootAboveItsSourceIsCancelled) {
  CancelSource root;
  CancelSource runtime(root.token());
  const CancelToken token = runtime.token();
  std::thread canceller([&] {
    // Cancels only once the wait below is connected, so it is woken, not spared the wait.
    while (!someone_waits_on(token)) std::this_thread::yield();
    root.cancel();
  });
  EXPECT_FALSE(token.wait_for(kHang));
  canceller.join();
  EXPECT_FALSE(someone_waits_on(token)) << "the wait left its handler behind";
}

TEST(Runtime, ItsTasksAndWaitsEndWhenTheApplicationsCancellationComes) {
  CancelSource app;
  auto release = std::make_shared<Gate>();
  std::atomic<int> cancelled{0};
  Arrivals ended;
  Runtime runtime(app.token(), 1);
  runtime.spawn([&](const CancelToken& token) {
    if (!token.wait_for(kHang)) ++cancelled;
    ended.arrive();
  });
  runtime.spawn([&](const CancelToken& token) {
    auto waited = runtime.run_blocking([release] { release->wait(kPrompt * 2); }, token);
    if (!waited && waited.error().code == RuntimeError::Cancelled) ++cancelled;
    ended.arrive();
  });
  app.cancel();
  EXPECT_TRUE(ended.wait(2)) << "the runtime's work ran on after the application's cancellation";
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_TRUE(runtime.token().cancelled());
  release->open();
}

TEST(Runtime, TasksRunOnTheirOwnThreadsUntilTeardownCancelsThem) {
  constexpr int kTasks = 3;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> cancelled{0};
  Arrivals started;
  const auto teardown = time_of([&] {
    Runtime runtime;
    for (int i = 0; i < kTasks; ++i) {
      runtime.spawn([&](const CancelToken& token) {
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        started.arrive();
        if (!token.wait_for(kHang)) ++cancelled;
      });
    }
    // All are waiting at once: no task waits for another to end.
    ASSERT_TRUE(started.wait(kTasks));
  });
  EXPECT_LT(teardown, kPrompt);
  EXPECT_EQ(cancelled.load(), kTasks) << "teardown returned before every task ended";
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kTasks));
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Runtime, ATaskThatThrowsEndsAloneAndSpawnsAfterTeardownBeganAreDropped) {
  std::atomic<bool> other_ran{false};
  std::atomic<bool> late_ran{false};
  std::optional<RuntimeError> late_job;  // none: the job ran
  Gate other_done;
  {
    Runtime runtime;
    runtime.spawn([](const CancelToken&) { throw std::runtime_error("task failed"); });
    runtime.spawn([&](const CancelToken&) {
      other_ran = true;
      other_done.open();
    });
    ASSERT_TRUE(other_done.wait());
    // Reaps the ended tasks while this one starts.
    runtime.spawn([&runtime, &late_ran, &late_job](const CancelToken& token) {
      while (token.wait_for(kHang)) {
      }
      runtime.spawn([&](const CancelToken&) { late_ran = true; });
      const CancelToken unrelated;
      auto result = runtime.run_blocking([] { return 1; }, unrelated);
      if (!result) late_job = result.error().code;
    });
  }
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(late_job, RuntimeError::Stopping);
}

TEST(Runtime, BlockingJobsGiveTheirValueOrTheirFailure) {
  Runtime runtime;
  const CancelToken never;

  auto value = runtime.run_blocking([] { return std::this_thread::get_id(); }, never);
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_NE(*value, std::this_thread::get_id());

  // A value that can only be moved comes back whole.
  auto owned = runtime.run_blocking([] { return std::make_unique<int>(7); }, never);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(**owned, 7);

  int side_effect = 0;
  auto done = runtime.run_blocking([&side_effect] { side_effect = 1; }, never);
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(side_effect, 1);

  struct Case {
    const char* name;
    std::move_only_function<int()> job;
    std::string cause;
  };
  Case cases[] = {
      {"std::exception", []() -> int { throw std::runtime_error("disk gone"); }, "disk gone"},
      {"anything else", []() -> int { throw 42; }, "an exception of no standard type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runtime.run_blocking(std::move(c.job), never);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, RuntimeError::JobFailed);
    EXPECT_EQ(result.error().cause, c.cause);
  }
  // A failed job leaves its worker working.
  EXPECT_EQ(runtime.run_blocking([] { return 3; }, never).value_or(0), 3);
}

TEST(Runtime, WorkersRunJobsSideBySide) {
  constexpr int kWorkers = 3;
  Runtime runtime(kWorkers);
  Arrivals arrived;
  std::atomic<int> met{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kWorkers; ++i) {
    callers.emplace_back([&] {
      auto result = runtime.run_blocking(
          [&arrived, &met] {
            arrived.arrive();
            // Every job waits for all the others: a pool that runs fewer at once times out.
            if (arrived.wait(kWorkers)) ++met;
          },
          CancelToken());
      EXPECT_TRUE(result.has_value());
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(met.load(), kWorkers);
}

TEST(Runtime, CancellingAWaitReturnsAtOnceAndAQueuedJobNeverStarts) {
  Runtime runtime(1);
  auto release = std::make_shared<Gate>();
  auto running = std::make_shared<Gate>();
  CancelSource cancel_running;
  std::thread canceller([&] {
    ASSERT_TRUE(running->wait());
    cancel_running.cancel();
  });
  std::expected<void, RuntimeFault> first;
  // The job owns what it uses: its caller leaves while it still runs.
  EXPECT_LT(time_of([&] {
              first = runtime.run_blocking(
                  [release, running] {
                    running->open();
                    release->wait(kPrompt * 2);
                  },
                  cancel_running.token());
            }),
            kPrompt);
  canceller.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, RuntimeError::Cancelled);

  // The only worker is still busy, so this one waits in the queue when its caller gives up.
  auto started = std::make_shared<std::atomic<bool>>(false);
  CancelSource cancel_queued;
  std::thread queued_canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel_queued.cancel();
  });
  auto second = runtime.run_blocking([started] { *started = true; }, cancel_queued.token());
  queued_canceller.join();
  ASSERT_FALSE(second) << "ran";
  EXPECT_EQ(second.error().code, RuntimeError::Cancelled);

  // A token cancelled beforehand queues nothing.
  auto third = runtime.run_blocking([started] { *started = true; }, cancel_queued.token());
  ASSERT_FALSE(third) << "ran";
  EXPECT_EQ(third.error().code, RuntimeError::Cancelled);

  release->open();
  // Runs after whatever was queued before it.
  EXPECT_TRUE(runtime.run_blocking([] {}, CancelToken()).has_value());
  EXPECT_FALSE(*started) << "a job whose caller had given up was started";
}

TEST(Runtime, TeardownDropsQueuedJobsAndJoinsTheRunningOne) {
  std::atomic<bool> running_finished{false};
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> detached_ran{false};
  std::optional<RuntimeError> waiter_error;  // none: the job ran
  Gate running;
  {
    Runtime runtime(1);
    // Busy until teardown begins, then a little longer, so the queue is dropped meanwhile.
    runtime.detach_blocking([&running, &running_finished, token = runtime.token()] {
      running.open();
      while (token.wait_for(kHang)) {
      }
      std::this_thread::sleep_for(30ms);
      running_finished = true;
    });
    ASSERT_TRUE(running.wait());
    runtime.detach_blocking([&] { detached_ran = true; });
    // Waits with a token that teardown does not cancel: dropping the job must wake it, or
    // teardown would wait for this task for ever.
    runtime.spawn([&](const CancelToken&) {
      CancelSource own;
      auto result = runtime.run_blocking([&] { queued_ran = true; }, own.token());
      if (!result) waiter_error = result.error().code;
    });
    std::this_thread::sleep_for(20ms);  // lets the task queue its job
  }
  EXPECT_TRUE(running_finished) << "teardown returned while a job was running";
  EXPECT_FALSE(detached_ran);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(waiter_error, RuntimeError::Stopping);
}

TEST(Runtime, DetachedJobsRunAndAFailingOneLeavesTheWorkerWorking) {
  Gate ran;  // outlives the worker that opens it
  Runtime runtime(1);
  runtime.detach_blocking([] { throw std::runtime_error("install failed"); });
  runtime.detach_blocking([&] { ran.open(); });
  EXPECT_TRUE(ran.wait());
}

TEST(Runtime, ManyTasksShareThePoolSafely) {
  constexpr int kTasks = 4;
  constexpr int kJobs = 200;
  constexpr int kDetachEvery = 50;
  std::atomic<long> total{0};
  Arrivals finished;
  Arrivals detached;
  Runtime runtime(3);
  for (int t = 0; t < kTasks; ++t) {
    runtime.spawn([&](const CancelToken& token) {
      long sum = 0;
      for (int i = 1; i <= kJobs; ++i) {
        auto value = runtime.run_blocking([i] { return i; }, token);
        if (value) sum += *value;
        if (i % kDetachEvery == 0) {
          runtime.detach_blocking([&] {
            total += 1'000'000;
            detached.arrive();
          });
        }
      }
      total += sum;
      finished.arrive();
    });
  }
  ASSERT_TRUE(finished.wait(kTasks, 20s));
  ASSERT_TRUE(detached.wait(kTasks * (kJobs / kDetachEvery), 20s));
  constexpr long kSum = static_cast<long>(kJobs) * (kJobs + 1) / 2;
  EXPECT_EQ(total.load(), kTasks * (kSum + (kJobs / kDetachEvery) * 1'000'000L));
}

}  // namespace
}  // namespace quorvin::shell
