/*
 * Provides the steady clock as a callable, and a manual clock that counts ticks from zero in one
 * shared atomic.
 */
#include "base/time/clock.hpp"

namespace quorvin::base {
namespace {

Instant from_ticks(Instant::rep ticks) {
  return Instant(Instant::duration(ticks));
}

}  // namespace

Clock monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::int64_t whole_seconds_between(Instant since, Instant now) {
  if (now < since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

ManualClock::ManualClock() : ticks_(std::make_shared<std::atomic<Instant::rep>>(0)) {}

Instant ManualClock::now() const {
  return from_ticks(ticks_->load());
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  ticks_->fetch_add(std::chrono::duration_cast<Instant::duration>(by).count());
}

Clock ManualClock::clock() const {
  // The lambda owns a share of the counter, so it still works after the ManualClock is destroyed.
  return [ticks = ticks_] { return from_ticks(ticks->load()); };
}

}  // namespace quorvin::base
