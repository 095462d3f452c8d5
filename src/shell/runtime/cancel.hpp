#pragma once

// The shell's one way to stop work, built on GIO's GCancellable so that GIO and WebKit calls,
// runtime tasks, waits and network exchanges all hear the same cancellation.
//
// A CancelSource owns one cancellation and is the only thing that cancels it: when its owner says
// so, when it is destroyed, or when the source it was made under is cancelled. Tokens only
// observe. The application owns the root; each window and the runtime own a source made under
// it, so one cancellation at teardown reaches every call in flight, and a window that goes
// cancels what was started for it alone.

#include <chrono>
#include <functional>
#include <memory>

typedef struct _GCancellable GCancellable;

namespace quorvin::shell {

// Runs a function once, on the cancelling thread, when its token is cancelled; disconnected when
// destroyed, after a run in progress on another thread has finished.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { reset(); }

  void reset() noexcept;

 private:
  friend class CancelToken;
  std::shared_ptr<GCancellable> cancellable_;  // kept alive while connected
  unsigned long handler_ = 0;
  std::unique_ptr<std::function<void()>> run_;  // where GLib's handler points
};

// Tells work that it should stop. Copies share one state; a default token is never cancelled.
// Safe to query, wait on and copy from any thread.
class CancelToken {
 public:
  CancelToken() = default;

  bool cancelled() const noexcept;
  // Waits until `d` has passed or the token is cancelled, whichever comes first, without
  // spinning. Returns false when cancelled.
  bool wait_for(std::chrono::milliseconds d) const;
  // Runs `run` when the token is cancelled: at once, on this thread, when it already is,
  // otherwise on the thread that cancels it. `run` must be quick (wake a wait, set a flag), and
  // must neither drop a callback of this token nor destroy a source made under it: dropping one
  // waits for the handlers that run, its own among them. Nothing runs for a default token.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> run) const;
  // For GIO's and WebKit's asynchronous calls; null (never cancelled) for a default token.
  GCancellable* cancellable() const noexcept { return cancellable_.get(); }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<GCancellable> cancellable)
      : cancellable_(std::move(cancellable)) {}
  std::shared_ptr<GCancellable> cancellable_;
};

// Owns a cancellation and hands out its tokens.
class CancelSource {
 public:
  // A root: cancelled only through this source.
  CancelSource();
  // Cancelled too when `parent` is, at once when it already is; cancelling this one leaves the
  // parent alone.
  explicit CancelSource(const CancelToken& parent);
  // Cancels: nothing started under this source outlives its owner uncancelled.
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  CancelToken token() const noexcept { return token_; }
  bool cancelled() const noexcept { return token_.cancelled(); }
  // Cancels every token of this source and of the sources made under it, and wakes their waits;
  // later calls do nothing. Any thread.
  void cancel() noexcept;

 private:
  CancelToken token_;
  CancelCallback parent_link_;  // after token_: disconnected before the cancellable goes
};

}  // namespace quorvin::shell
