/*
 * Exercises a value that is reached through a lock and is given up for good once an exception
 * leaves the scope of a holder. lock() yields an optional: empty when the value is broken,
 * otherwise a holder, so ** goes first to the holder and then to the value. The tests differ in
 * where the exception starts and ends relative to the holder's lifetime, in whether the holder or
 * the guarded object is moved, and in how many threads take the lock.
 */
#include "base/sync/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quorvin::base {
namespace {

TEST(Guarded, ExceptionPassingAHolderBreaksItForGood) {
  Guarded<int> guarded(1);
  try {
    auto lock = guarded.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = 2;
    // Unwinding destroys lock on the way to the handler below, and that is when the value is
    // marked broken.
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(guarded.broken());
  EXPECT_FALSE(guarded.lock().has_value());
  // Asks again because a refused lock() must not reset the state.
  EXPECT_FALSE(guarded.lock().has_value());
}

TEST(Guarded, HolderThatEndsNormallyLeavesItWhole) {
  Guarded<int> guarded(0);
  {
    // The braces end this hold before the same thread locks again.
    auto lock = guarded.lock();
    ASSERT_TRUE(lock.has_value());
    ++**lock;
  }
  {
    auto lock = guarded.lock();
    ASSERT_TRUE(lock.has_value());
    // The exception is caught while lock is still alive, so it never passes the holder and the
    // value stays whole.
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
      ++**lock;
    }
  }
  EXPECT_FALSE(guarded.broken());
  auto lock = guarded.lock();
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(**lock, 2);
}

// Locks taken in a destructor while another exception unwinds: only an exception that passes the
// holder itself counts, not the one already in flight.
struct LocksWhileUnwinding {
  Guarded<int>& guarded;
  bool throw_inside;
  // Destructors are noexcept by default, so the logic_error has to be caught in here; escaping
  // would call std::terminate.
  ~LocksWhileUnwinding() {
    try {
      // Declared inside the try block so that the logic_error passes the holder before it reaches
      // the handler.
      auto lock = guarded.lock();
      if (!lock) return;
      ++**lock;
      if (throw_inside) throw std::logic_error("inside the holder");
    } catch (const std::logic_error&) {
    }
  }
};

TEST(Guarded, OnlyExceptionsThatStartAfterTheHolderBreakIt) {
  for (const bool throw_inside : {false, true}) {
    SCOPED_TRACE(throw_inside);
    Guarded<int> guarded(0);
    try {
      // probe is destroyed while the runtime_error unwinds, so std::uncaught_exceptions() is
      // already 1 when the lock is taken. At release it is still 1, or 2 if throw_inside is set;
      // just the increase may break the value.
      LocksWhileUnwinding probe{guarded, throw_inside};
      throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(guarded.broken(), throw_inside);
  }
}

TEST(Guarded, MovedLockStillBreaksAndMoveKeepsValueAndFlag) {
  Guarded<std::vector<int>> whole(std::vector<int>{1, 2, 3});
  Guarded<std::vector<int>> moved_whole(std::move(whole));
  {
    auto lock = moved_whole.lock();
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ((*lock)->size(), 3u);
  }

  Guarded<int> broken(0);
  try {
    auto result = broken.lock();
    ASSERT_TRUE(result.has_value());
    // Leaves a moved-from holder in result. Both are destroyed by the unwinding, holder first, and
    // the value must still end up broken.
    Guarded<int>::Lock holder = std::move(*result);
    throw std::runtime_error("after the move");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(broken.broken());
  Guarded<int> moved_broken(std::move(broken));
  EXPECT_TRUE(moved_broken.broken());
  EXPECT_FALSE(moved_broken.lock().has_value());
}

TEST(Guarded, ConcurrentHoldersKeepACounterExact) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 20000;
  Guarded<long> counter(0);
  {
    // jthread joins in its destructor, so the end of this block waits for the workers before the
    // total is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&counter] {
        for (int i = 0; i < kIncrements; ++i) {
          auto lock = counter.lock();
          if (lock) ++**lock;
        }
      });
    }
  }
  auto lock = counter.lock();
  ASSERT_TRUE(lock.has_value());
  // 8 threads times 20000 increments is 160000; a lost update would leave less.
  EXPECT_EQ(**lock, long{kThreads} * kIncrements);
}

}  // namespace
}  // namespace quorvin::base
