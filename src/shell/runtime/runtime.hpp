#pragma once

// The shell's background runtime: a few long-lived tasks (each on a thread of its own), a small
// pool of workers for blocking jobs, and cancellable waits. The runtime owns the cancellation its
// tasks get, made under the application's: teardown of either cancels every task and wait, and
// the runtime joins every thread, so nothing of it outlives it. Nothing here touches GTK or
// WebKit: tasks hand their results to windows with post_to_main_thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/foundation/fault.hpp"
#include "shell/runtime/cancel.hpp"

namespace quorvin::shell {

namespace detail {

// One job for the blocking pool, shared by the worker and whoever waits for it.
struct BlockingJob {
  enum class State { Queued, Running, Done, Dropped };

  BlockingJob(std::move_only_function<void()> job, bool detach)
      : work(std::move(job)), detached(detach) {}

  std::move_only_function<void()> work;  // touched only by the thread that owns the job
  const bool detached;
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Queued;         // guarded by mutex
  std::optional<std::string> failure;  // guarded by mutex: the exception's text
};

}  // namespace detail

// Why a blocking job gave no value: its waiter was cancelled, teardown dropped it, or it threw
// (the cause is the exception's text).
enum class RuntimeError { Cancelled, Stopping, JobFailed };
using RuntimeFault = Fault<RuntimeError>;

class Runtime {
 public:
  // At least one blocking worker is started. The tasks' token is cancelled at teardown, and
  // earlier when `parent` is.
  explicit Runtime(std::size_t blocking_workers = 2) : Runtime(CancelToken(), blocking_workers) {}
  explicit Runtime(const CancelToken& parent, std::size_t blocking_workers = 2);
  // Cancels every task and wait, drops the jobs still queued, joins the running ones, the tasks
  // and the workers. Must not run on a thread of this runtime.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a thread of its own, with the runtime's token. An exception
  // that escapes it is reported and ends only that task. Once teardown began, the task is
  // dropped without running.
  void spawn(std::move_only_function<void(const CancelToken&)> task);

  // Runs `job` on a pool worker and waits for its value without spinning. Fails with Cancelled
  // when `cancel` is cancelled first, JobFailed when the job threw, and Stopping when teardown
  // dropped it. A cancelled caller returns at once
  // while an already running job finishes on its own, so the job must own what it uses.
  template <class Job, class T = std::invoke_result_t<Job&>>
  std::expected<T, RuntimeFault> run_blocking(Job job, const CancelToken& cancel);

  // Starts `job` on a pool worker; nobody waits for it. An exception it throws is reported.
  void detach_blocking(std::move_only_function<void()> job);

  // Cancelled at teardown, or when the parent's is.
  CancelToken token() const noexcept { return stop_.token(); }

 private:
  std::expected<void, RuntimeFault> wait_blocking(std::move_only_function<void()> job,
                                                  const CancelToken& cancel);
  bool enqueue(std::shared_ptr<detail::BlockingJob> job);
  // Runs queued jobs until the queue is closed and empty.
  void work();
  // Closes the queue if it is open, wakes the workers and joins them.
  void end_workers() noexcept;

  // A task's thread; `finished` is set by that thread as its last step, under mutex_, so a node
  // marked finished holds a thread that only has to be joined.
  struct Task {
    std::thread thread;
    bool finished = false;  // guarded by mutex_
  };

  CancelSource stop_;
  std::mutex mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::shared_ptr<detail::BlockingJob>> queue_;  // guarded by mutex_
  // Closed at teardown: from then on nothing is spawned or queued, and the workers end once the
  // queue is empty. Not the tasks' cancellation: the application's cancels that too, and until
  // this runtime's teardown a task spawned or a job queued after it still runs (with a cancelled
  // token).
  bool queue_closed_ = false;  // guarded by mutex_
  // A list, so that a node stays where its thread finds it while others are added and reaped.
  std::list<Task> tasks_;  // guarded by mutex_
  std::vector<std::thread> workers_;
};

template <class Job, class T>
std::expected<T, RuntimeFault> Runtime::run_blocking(Job job, const CancelToken& cancel) {
  static_assert(!std::is_reference_v<T>, "a blocking job returns a value");
  if constexpr (std::is_void_v<T>) {
    return wait_blocking(std::move(job), cancel);
  } else {
    // Shared with the job: a cancelled caller may leave before the job stores its value.
    auto value = std::make_shared<std::optional<T>>();
    auto waited =
        wait_blocking([job = std::move(job), value]() mutable { value->emplace(job()); }, cancel);
    if (!waited) return std::unexpected(std::move(waited.error()));
    return std::move(**value);
  }
}

}  // namespace quorvin::shell
