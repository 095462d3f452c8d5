#include "app/web_process_recovery.hpp"

#include <gtest/gtest.h>

namespace quorvin {
namespace {

using Next = WebProcessRecovery::Next;
using std::chrono::seconds;

// The third end within a minute holds the window on the startup page; ends a minute old no
// longer count.
TEST(WebProcessRecovery, HoldsOnlyWhileTheProcessKeepsEnding) {
  base::ManualClock clock;
  WebProcessRecovery recovery(clock.clock());
  EXPECT_EQ(recovery.ended(), Next::ReopenStartupPage);
  clock.advance(seconds(30));
  EXPECT_EQ(recovery.ended(), Next::ReopenStartupPage);
  clock.advance(seconds(29));
  EXPECT_EQ(recovery.ended(), Next::WaitForRetry);
  clock.advance(seconds(31));  // the first two are a minute old now
  EXPECT_EQ(recovery.ended(), Next::ReopenStartupPage);
  clock.advance(seconds(61));
  EXPECT_EQ(recovery.ended(), Next::ReopenStartupPage);
}

}  // namespace
}  // namespace quorvin
