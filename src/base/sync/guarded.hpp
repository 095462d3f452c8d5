#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quorvin::base {

// Returned by Guarded::lock() once a holder has ended by an exception: the value may be half
// updated, so nobody gets to see it again.
struct LockBroken {};

// One mutex guarding one value; the lock breaks for good when an exception escapes a holder.
template <class T>
class Guarded {
 public:
  // Holds the mutex and gives access to the value. Destroyed by unwinding, it breaks the Guarded.
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_start_(other.exceptions_at_start_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;

    ~Lock() {
      // More exceptions in flight than when the holder began: one is passing through it. The
      // flag is set while the mutex is still held, so the next holder sees it.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_start_) {
        owner_->broken_.store(true);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;

    Lock(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner),
          lock_(std::move(lock)),
          exceptions_at_start_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Only before other threads can see either object: the mutex is not moved, a fresh one is made.
  Guarded(Guarded&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(std::move(other.value_)), broken_(other.broken_.load()) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  Guarded& operator=(Guarded&&) = delete;

  std::expected<Lock, LockBroken> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    // Checked under the mutex: a holder that is unwinding right now sets it before releasing.
    if (broken_.load()) return std::unexpected(LockBroken{});
    return Lock(*this, std::move(held));
  }

  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> broken_{false};
};

}  // namespace quorvin::base
