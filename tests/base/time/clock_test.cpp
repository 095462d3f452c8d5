/*
 * Checks that a manual clock, its copies and the callable clocks it hands out read one shared
 * time, and that elapsed time is counted in whole seconds with zero as the floor.
 */
#include "base/time/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvin::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, CopiesAndHandedOutClocksShareOneTime) {
  ManualClock clock;
  const Instant start = clock.now();
  const ManualClock copy = clock;
  const Clock read = clock.clock();
  copy.clock();  // handing out a clock must not fork the time
  clock.advance(1500ms);
  EXPECT_EQ(copy.now() - start, 1500ms);
  EXPECT_EQ(read() - start, 1500ms);
  // Advancing through a temporary copy must move the original too, and the nanosecond must not be
  // rounded away.
  ManualClock(copy).advance(1ns);
  EXPECT_EQ(clock.now() - start, 1500ms + 1ns);
}

TEST(WholeSecondsBetween, DropsFractionsAndNeverGoesNegative) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::int64_t expected;
  };
  // 1999ms gives 1, so fractions are cut and not rounded. -5s gives 0, so an end before the start
  // is clamped.
  const Case cases[] = {
      {0ns, 0}, {999'999'999ns, 0}, {1s, 1}, {1999ms, 1}, {900s, 900}, {-1ns, 0}, {-5s, 0},
  };
  const Instant since = Instant(1000s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(whole_seconds_between(since, since + c.elapsed), c.expected);
  }
}

}  // namespace
}  // namespace quorvin::base
