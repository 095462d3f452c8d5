#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorvin::base {

using Instant = std::chrono::steady_clock::time_point;

// Where code that measures ages reads the time, so tests can drive it.
using Clock = std::function<Instant()>;

// The real steady clock.
Clock monotonic_clock();

// Whole seconds from `since` to `now`, fractions dropped; 0 when `now` is before `since`.
std::int64_t whole_seconds_between(Instant since, Instant now);

// A clock that moves only when told to. Copies and the Clocks it hands out share one time, which
// may be read and advanced from any thread.
class ManualClock {
 public:
  ManualClock();

  Instant now() const;
  void advance(std::chrono::nanoseconds by);
  Clock clock() const;

 private:
  std::shared_ptr<std::atomic<Instant::rep>> ticks_;
};

}  // namespace quorvin::base
