/*
 * Checks the notification queue: how ids are given out, when records expire or are pushed out, how
 * they are looked up, and how fast and how many may be shown. Time comes from a ManualClock that
 * moves only when a test advances it, so the limits are tested to the nanosecond without waiting.
 * The last test covers DesktopNotifications, which holds such a store behind a lock.
 */
#include "desktop_notifications/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/time/clock.hpp"
#include "desktop_notifications/desktop_notifications.hpp"

namespace quorvin::desktop_notifications {
namespace {

using namespace std::chrono_literals;

class NotificationStore : public testing::Test {
 protected:
  // Lists the message ids from oldest to newest, the order of the queue.
  std::vector<std::string> message_ids() const {
    std::vector<std::string> ids;
    for (const Notification& n : store.queue()) ids.push_back(n.message_id);
    return ids;
  }

  // Must stay ahead of store, which is built from it: members are initialised in the order they
  // are declared and destroyed in reverse.
  base::ManualClock clock;
  Notifications store{clock.clock()};
};

// A record is a duplicate when both binding and message id match; the path plays no part. A
// refused add changes neither the stored record nor the counter.
TEST_F(NotificationStore, IdsStartAtOneAndRefusedDuplicatesDoNotUseOne) {
  EXPECT_EQ(store.add("inbox", "m1", "/messages"), 1u);
  EXPECT_EQ(store.add("inbox", "m1", "/rooms/other"), std::nullopt);
  EXPECT_EQ(store.last_id(), 1u);
  EXPECT_EQ(store.queue().front().path, "/messages");
  EXPECT_EQ(store.add("inbox", "M1", "/messages"), 2u);  // compared byte-wise
  EXPECT_EQ(store.add("rooms", "m1", "/messages"), 3u);  // same message id, other binding
  EXPECT_EQ(message_ids(), (std::vector<std::string>{"m1", "M1", "m1"}));

  const Notification& first = store.queue().front();
  EXPECT_EQ(first.binding, "inbox");
  EXPECT_EQ(first.id, 1u);
  EXPECT_FALSE(first.awaiting_ack);
  EXPECT_EQ(first.created_at, clock.now());
}

TEST_F(NotificationStore, DuplicateIsAcceptedAgainOnceTheFirstExpires) {
  ASSERT_EQ(store.add("inbox", "m1", "/messages"), 1u);
  clock.advance(899s);
  EXPECT_EQ(store.add("inbox", "m1", "/messages"), std::nullopt);
  clock.advance(1s);
  // add() drops expired records itself: prune() is not called here, yet only the new record is
  // left.
  EXPECT_EQ(store.add("inbox", "m1", "/messages"), 2u);
  ASSERT_EQ(store.queue().size(), 1u);
  EXPECT_EQ(store.queue().front().id, 2u);
}

// The age is cut to whole seconds before it is compared: 899,999,999,999 ns counts as 899 and is
// kept, 900 s is not.
TEST(NotificationExpiry, RecordIsRemovedWhenItsWholeSecondsReach900) {
  struct Case {
    std::chrono::nanoseconds age;
    bool kept;
  };
  const Case cases[] = {
      {899s, true}, {899'900ms, true}, {899'999'999'999ns, true}, {900s, false}, {901s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    base::ManualClock clock;
    Notifications store(clock.clock());
    store.add("inbox", "m1", "/messages");
    clock.advance(c.age);
    store.prune();
    EXPECT_EQ(store.queue().size(), c.kept ? 1u : 0u);
  }
}

TEST_F(NotificationStore, PruneKeepsTheOrderOfTheRest) {
  store.add("inbox", "a", "/messages");
  clock.advance(10s);
  store.add("inbox", "b", "/messages");
  store.add("rooms", "c", "/messages");
  clock.advance(10s);
  store.add("inbox", "d", "/messages");
  clock.advance(885s);  // a is 905 s old, b and c 895 s
  store.prune();
  EXPECT_EQ(message_ids(), (std::vector<std::string>{"b", "c", "d"}));
}

// The queue is filled with "0" to "63", so "64" is the first to push one out. Its id is 65 because
// ids start at 1.
TEST_F(NotificationStore, FullQueueDropsItsOldestRecord) {
  for (std::size_t i = 0; i < kMaxNotifications; ++i) {
    ASSERT_TRUE(store.add("inbox", std::to_string(i), "/messages"));
  }
  EXPECT_EQ(store.add("inbox", "64", "/messages"), 65u);
  ASSERT_EQ(store.queue().size(), kMaxNotifications);
  EXPECT_EQ(store.queue().front().message_id, "1");
  EXPECT_EQ(store.queue().back().message_id, "64");
  // The dropped record no longer counts as a duplicate.
  EXPECT_EQ(store.add("inbox", "0", "/messages"), 66u);
  // Adding "0" again pushed out "1" in turn.
  EXPECT_EQ(store.queue().front().message_id, "2");
}

// The second argument is the last id given out, so the next add wraps round. Zero is therefore a
// real id and cannot stand for "none".
TEST(NotificationIds, CounterWrapsFromTheMaximumToZero) {
  base::ManualClock clock;
  Notifications store(clock.clock(), 0xFFFFFFFF);
  EXPECT_EQ(store.add("inbox", "m1", "/messages"), 0u);
  EXPECT_EQ(store.add("inbox", "m2", "/messages"), 1u);
  EXPECT_EQ(store.last_id(), 1u);
}

TEST_F(NotificationStore, NewestAwaitingAckIsPerBinding) {
  store.add("inbox", "a", "/messages");
  store.add("inbox", "b", "/messages");
  store.add("rooms", "c", "/messages");
  store.add("inbox", "d", "/messages");
  EXPECT_EQ(store.newest_awaiting_ack("inbox"), nullptr);

  // Flags "a" and "b" but not "d", the newest of its binding, so the lookup has to pass over "d"
  // and stop at "b".
  store.for_each_of_binding("inbox", [](Notification& n) { n.awaiting_ack = n.message_id != "d"; });
  store.for_each_of_binding("rooms", [](Notification& n) { n.awaiting_ack = true; });
  ASSERT_NE(store.newest_awaiting_ack("inbox"), nullptr);
  EXPECT_EQ(store.newest_awaiting_ack("inbox")->message_id, "b");
  ASSERT_NE(store.newest_awaiting_ack("rooms"), nullptr);
  EXPECT_EQ(store.newest_awaiting_ack("rooms")->message_id, "c");
  EXPECT_EQ(store.newest_awaiting_ack("other"), nullptr);

  std::vector<std::string> visited;
  // Visits run from oldest to newest and skip the other binding's "c".
  store.for_each_of_binding("inbox", [&](Notification& n) { visited.push_back(n.message_id); });
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(NotificationStore, IdLookupsFindTheOldestWhenIdsRepeat) {
  store.add("inbox", "a", "/messages");
  store.add("rooms", "b", "/messages");
  store.add("inbox", "c", "/messages");
  store.add("rooms", "d", "/messages");
  // Ids repeat only after 2^32 adds; relabelling stands for a counter that has come round.
  for (const char* binding : {"inbox", "rooms"}) {
    store.for_each_of_binding(binding, [](Notification& n) { n.id = 7; });
  }

  ASSERT_NE(store.oldest_with_id(7), nullptr);
  // With all four records sharing id 7, the oldest overall wins.
  EXPECT_EQ(store.oldest_with_id(7)->message_id, "a");
  ASSERT_NE(store.oldest_with_id_and_binding(7, "rooms"), nullptr);
  // The binding narrows the search first: "a" is older but belongs to "inbox", and "b" comes
  // before "d".
  EXPECT_EQ(store.oldest_with_id_and_binding(7, "rooms")->message_id, "b");
  EXPECT_EQ(store.oldest_with_id(8), nullptr);
  EXPECT_EQ(store.oldest_with_id_and_binding(7, "other"), nullptr);
}

// Shows are taken at kMaxShownPerSecond within any second, and never more than the queue holds
// within a record's lifetime.
TEST_F(NotificationStore, ShowsAreRateLimitedAndBoundedByTheQueue) {
  // Counts how many of the attempts were allowed.
  const auto take = [&](int times) {
    int taken = 0;
    for (int i = 0; i < times; ++i) taken += store.take_show() ? 1 : 0;
    return taken;
  };
  EXPECT_EQ(take(100), static_cast<int>(kMaxShownPerSecond));
  // One millisecond short of a second, the first shows still count against the limit.
  clock.advance(999ms);
  EXPECT_EQ(take(1), 0) << "within the same second";
  clock.advance(1ms);
  EXPECT_EQ(take(100), static_cast<int>(kMaxShownPerSecond));

  int total = 2 * static_cast<int>(kMaxShownPerSecond);
  // At four a second this takes 14 more rounds. Far less than a record's lifetime passes, so the
  // earlier shows all still count towards the total.
  while (total < static_cast<int>(kMaxNotifications)) {
    clock.advance(1s);
    total += take(100);
  }
  EXPECT_EQ(total, static_cast<int>(kMaxNotifications));
  clock.advance(1s);
  EXPECT_EQ(take(1), 0) << "as many out as the queue holds";
  // After a whole lifetime the earlier shows no longer count, and only the limit per second
  // applies.
  clock.advance(std::chrono::seconds(kLifetimeSeconds));
  EXPECT_EQ(take(100), static_cast<int>(kMaxShownPerSecond));
}

// A show beyond the second's bound learns when its turn comes; waiting shows and those out
// together stay within what the queue holds.
TEST_F(NotificationStore, WaitingShowsLearnTheirTurnAndStayWithinTheQueue) {
  EXPECT_EQ(store.next_show_in(), 0ns);
  for (std::size_t i = 0; i < kMaxShownPerSecond; ++i) {
    ASSERT_TRUE(store.take_show());
    clock.advance(100ms);
  }
  // Shown at 0, 100, 200 and 300 ms; now 400 ms: the first turns a second old in 600 ms.
  EXPECT_EQ(store.next_show_in(), 600ms);
  // At 1,000 ms the first show has left the window, which frees exactly one place.
  clock.advance(600ms);
  EXPECT_EQ(store.next_show_in(), 0ns);
  EXPECT_TRUE(store.take_show());
  // The show just taken used that place. The next comes free when the one from 100 ms turns a
  // second old, at 1,100 ms.
  EXPECT_EQ(store.next_show_in(), 100ms) << "the second one's second";

  int reserved = 0;
  while (store.reserve_wait()) ++reserved;
  // Five shows are out, the four from the loop and one more, so with a queue of 64 there is room
  // for 59 to wait.
  EXPECT_EQ(reserved, static_cast<int>(kMaxNotifications - kMaxShownPerSecond - 1));
  // Gives one reserved place back; without it the reservation below would be refused like the last
  // one in the loop.
  store.leave_wait();
  EXPECT_TRUE(store.reserve_wait()) << "a place left is taken again";
}

TEST(DesktopNotifications, MovedStateKeepsItsStoreAndClock) {
  base::ManualClock clock;
  DesktopNotifications state(clock.clock());
  {
    // Locked in a block of its own, so the lock is gone before the state is moved.
    auto store = state.store().lock();
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ((*store)->add("inbox", "m1", "/messages"), 1u);
  }
  DesktopNotifications moved(std::move(state));
  auto store = moved.store().lock();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->queue().size(), 1u);
  // The moved store still follows the test's clock: advancing it here makes the record expire.
  clock.advance(900s);
  (*store)->prune();
  EXPECT_TRUE((*store)->queue().empty());
}

}  // namespace
}  // namespace quorvin::desktop_notifications
