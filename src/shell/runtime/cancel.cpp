#include "shell/runtime/cancel.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/sync/handoff.hpp"
#include "shell/foundation/barrier.hpp"

namespace quorvin::shell {
namespace {

std::shared_ptr<GCancellable> new_cancellable() {
  return std::shared_ptr<GCancellable>(g_cancellable_new(), g_object_unref);
}

// GLib hands `run` between the connecting, the cancelling and the disconnecting thread under
// locks ThreadSanitizer cannot see: the hand-overs are marked on both sides.
void run_on_cancel(GCancellable*, gpointer run) {
  base::taking_over(run);
  barrier("a cancellation handler", [&] { (*static_cast<std::function<void()>*>(run))(); });
  base::handing_over(run);
}

}  // namespace

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : cancellable_(std::move(other.cancellable_)),
      handler_(std::exchange(other.handler_, 0)),
      run_(std::move(other.run_)) {}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    reset();
    cancellable_ = std::move(other.cancellable_);
    handler_ = std::exchange(other.handler_, 0);
    run_ = std::move(other.run_);
  }
  return *this;
}

void CancelCallback::reset() noexcept {
  // Waits for a handler that another thread is running, so `run_` is not freed under it.
  if (handler_) g_cancellable_disconnect(cancellable_.get(), handler_);
  if (run_) base::taking_over(run_.get());
  handler_ = 0;
  run_.reset();
  cancellable_.reset();
}

bool CancelToken::cancelled() const noexcept {
  return cancellable_ && g_cancellable_is_cancelled(cancellable_.get());
}

CancelCallback CancelToken::on_cancel(std::function<void()> run) const {
  CancelCallback callback;
  if (!cancellable_) return callback;
  callback.cancellable_ = cancellable_;
  callback.run_ = std::make_unique<std::function<void()>>(std::move(run));
  base::handing_over(callback.run_.get());
  // Returns 0 after running the handler here when the token is cancelled already.
  callback.handler_ = g_cancellable_connect(cancellable_.get(), G_CALLBACK(run_on_cancel),
                                            callback.run_.get(), nullptr);
  return callback;
}

bool CancelToken::wait_for(std::chrono::milliseconds d) const {
  // The deadline is computed in nanoseconds; a year stands in for "until cancelled".
  d = std::min<std::chrono::milliseconds>(d, std::chrono::hours(24 * 365));
  if (!cancellable_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
  } wake;
  // Connected before the lock is taken and disconnected after it is released: the handler takes
  // the lock, and disconnecting waits for a handler that is running.
  const CancelCallback woken = on_cancel([&wake] {
    const std::lock_guard lock(wake.mutex);
    wake.cancelled = true;
    wake.changed.notify_all();
  });
  {
    std::unique_lock lock(wake.mutex);
    wake.changed.wait_for(lock, d, [&] { return wake.cancelled; });
  }
  return !cancelled();
}

CancelSource::CancelSource() : token_(new_cancellable()) {}

CancelSource::CancelSource(const CancelToken& parent) : token_(new_cancellable()) {
  // The raw pointer stays valid: the link goes before token_ does.
  parent_link_ = parent.on_cancel([child = token_.cancellable()] { g_cancellable_cancel(child); });
}

CancelSource::~CancelSource() {
  cancel();
}

void CancelSource::cancel() noexcept {
  g_cancellable_cancel(token_.cancellable());
}

}  // namespace quorvin::shell
