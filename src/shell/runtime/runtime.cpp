#include "shell/runtime/runtime.hpp"

#include <algorithm>
#include <exception>

#include "shell/foundation/barrier.hpp"

namespace quorvin::shell {
namespace {

using State = detail::BlockingJob::State;

std::unexpected<RuntimeFault> fail(RuntimeError code) {
  switch (code) {
    case RuntimeError::Cancelled:
      return std::unexpected(RuntimeFault{code, "cancelled", {}});
    case RuntimeError::Stopping:
      return std::unexpected(RuntimeFault{code, "the runtime is stopping", {}});
    case RuntimeError::JobFailed:
      break;
  }
  return std::unexpected(RuntimeFault{code, "the worker failed", {}});
}

// Runs a job that a worker took from the queue, unless its waiter gave up first.
void run_job(detail::BlockingJob& job) {
  bool start = false;
  {
    std::lock_guard lock(job.mutex);
    start = job.state == State::Queued;
    if (start) job.state = State::Running;
  }
  if (!start) {
    job.work = nullptr;
    return;
  }
  std::optional<std::string> failure;
  if (job.detached) {
    barrier("a detached blocking job", [&] { job.work(); });
  } else {
    try {
      job.work();
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "an exception of no standard type";
    }
  }
  // What the job holds goes before its waiter hears of the end, so the waiter finds it released.
  job.work = nullptr;
  {
    std::lock_guard lock(job.mutex);
    job.state = State::Done;
    job.failure = std::move(failure);
  }
  job.changed.notify_all();
}

void drop_job(detail::BlockingJob& job) {
  {
    std::lock_guard lock(job.mutex);
    if (job.state == State::Queued) job.state = State::Dropped;
  }
  job.changed.notify_all();
  job.work = nullptr;
}

}  // namespace

Runtime::Runtime(const CancelToken& parent, std::size_t blocking_workers) : stop_(parent) {
  const std::size_t count = std::max<std::size_t>(blocking_workers, 1);
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // A worker that fails to start leaves the ones started to be stopped and joined.
    end_workers();
    throw;
  }
}

void Runtime::end_workers() noexcept {
  {
    std::lock_guard lock(mutex_);
    queue_closed_ = true;
  }
  queue_changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

Runtime::~Runtime() {
  std::list<Task> tasks;
  std::deque<std::shared_ptr<detail::BlockingJob>> queued;
  {
    std::lock_guard lock(mutex_);
    queue_closed_ = true;
    tasks.splice(tasks.end(), tasks_);
    queued.swap(queue_);
  }
  // After the queue is closed: a task that wakes from its wait can no longer spawn or queue.
  stop_.cancel();
  for (auto& job : queued) drop_job(*job);
  // A task still running marks its node, now in `tasks`, under the lock: splicing moves no node.
  for (auto& task : tasks) task.thread.join();
  end_workers();
}

void Runtime::spawn(std::move_only_function<void(const CancelToken&)> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mutex_);
    if (queue_closed_) return;
    // Tasks that ended are joined here, so their threads do not pile up until teardown.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      const auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    const auto node = tasks_.emplace(tasks_.end());
    try {
      // Started under the lock, so teardown either refuses it or finds it to join; the thread
      // marks its node only once it holds the lock, after this assignment.
      node->thread =
          std::thread([this, node, task = std::move(task), token = stop_.token()] mutable {
            barrier("a runtime task", [&] { task(token); });
            task = nullptr;
            const std::lock_guard done(mutex_);
            node->finished = true;
          });
    } catch (...) {
      tasks_.erase(node);
      throw;
    }
  }
  for (auto& t : finished) t.thread.join();
}

void Runtime::detach_blocking(std::move_only_function<void()> job) {
  auto item = std::make_shared<detail::BlockingJob>(std::move(job), true);
  if (!enqueue(item)) item->work = nullptr;
}

std::expected<void, RuntimeFault> Runtime::wait_blocking(std::move_only_function<void()> job,
                                                         const CancelToken& cancel) {
  if (cancel.cancelled()) return fail(RuntimeError::Cancelled);
  auto item = std::make_shared<detail::BlockingJob>(std::move(job), false);
  if (!enqueue(item)) {
    item->work = nullptr;
    return fail(RuntimeError::Stopping);
  }
  // Connected before the lock is taken and disconnected after it is released: the handler takes
  // the lock, and disconnecting waits for a handler that is running.
  const CancelCallback wake = cancel.on_cancel([&item] {
    const std::lock_guard lock(item->mutex);
    item->changed.notify_all();
  });
  std::unique_lock lock(item->mutex);
  item->changed.wait(lock, [&] {
    return item->state == State::Done || item->state == State::Dropped || cancel.cancelled();
  });
  if (item->state != State::Done && item->state != State::Dropped) {
    // A job nobody waits for any more is not started; a running one finishes unobserved.
    if (item->state == State::Queued) item->state = State::Dropped;
    return fail(RuntimeError::Cancelled);
  }
  if (item->state == State::Dropped) return fail(RuntimeError::Stopping);
  if (item->failure) {
    auto failed = fail(RuntimeError::JobFailed);
    failed.error().cause = std::move(*item->failure);
    return failed;
  }
  return {};
}

bool Runtime::enqueue(std::shared_ptr<detail::BlockingJob> job) {
  {
    std::lock_guard lock(mutex_);
    if (queue_closed_) return false;
    queue_.push_back(std::move(job));
  }
  queue_changed_.notify_one();
  return true;
}

void Runtime::work() {
  for (;;) {
    std::shared_ptr<detail::BlockingJob> job;
    {
      std::unique_lock lock(mutex_);
      queue_changed_.wait(lock, [&] { return queue_closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run_job(*job);
  }
}

}  // namespace quorvin::shell
