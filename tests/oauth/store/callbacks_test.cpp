/*
 * Checks a store of OAuth callbacks, keyed by state, on a manual clock, so ages are exact. Expiry
 * shows up when a later call such as add, prune_expired or take_announcement meets the advanced
 * clock. An expectation set by begin narrows what add accepts and ages separately from the
 * callbacks. Launch admission counts inputs and page loads instead of time, and the last test
 * reaches the store through the lock of PendingDeepLinks.
 */
#include "oauth/callbacks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "oauth/pending_deep_links.hpp"

namespace quorvin::oauth {
namespace {

using namespace std::chrono_literals;

url::Url link(std::string_view state, std::string_view outcome = "error=auth_failed") {
  auto parsed =
      url::parse("cz.quorvin.app://auth?state=" + std::string(state) + "&" + std::string(outcome));
  // ASSERT_TRUE needs a function returning void, so a failed parse is only recorded here and an
  // empty Url is returned.
  EXPECT_TRUE(parsed);
  return parsed ? std::move(*parsed) : url::Url{};
}

class CallbackStore : public testing::Test {
 protected:
  bool add(const std::string& state) { return store.add(state, link(state)); }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const CallbackEntry& e : store.entries()) out.push_back(e.state);
    return out;
  }

  // Must stay above the store, whose initialiser calls clock.clock(); members are built in
  // declaration order.
  base::ManualClock clock;
  Callbacks store{clock.clock()};
};

TEST(CallbackExpiry, CallbackIsRemovedWhenItsWholeSecondsReach120) {
  struct Case {
    std::chrono::nanoseconds age;
    bool kept;
  };
  // Rounding to the nearest second would fail the second case: 119.999999999 s is still under 120,
  // while exactly 120 s has expired.
  const Case cases[] = {{119s, true}, {119'999'999'999ns, true}, {120s, false}, {121s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    base::ManualClock clock;
    Callbacks store(clock.clock());
    ASSERT_TRUE(store.add("a", link("a")));
    clock.advance(c.age);
    store.prune_expired();
    EXPECT_EQ(store.find("a") != nullptr, c.kept);
  }
}

TEST_F(CallbackStore, AddPrunesFirstSoAnExpiredStateMayArriveAgain) {
  ASSERT_TRUE(store.add("a", link("a", "error=auth_failed")));
  clock.advance(60s);
  ASSERT_TRUE(add("b"));
  clock.advance(60s);  // a is 120 s old, b 60 s
  EXPECT_TRUE(store.add("a", link("a", "code=second")));
  // The second a stands behind b because it is a new entry, not an update of the old one.
  EXPECT_EQ(states(), (std::vector<std::string>{"b", "a"}));
  ASSERT_NE(store.find("a"), nullptr);
  EXPECT_EQ(store.find("a")->url, link("a", "code=second"));
  EXPECT_EQ(store.find("a")->received_at, clock.now());
}

// An announcement owed to the next dashboard page is taken once, and only while a callback lives.
TEST_F(CallbackStore, AnOwedAnnouncementIsTakenOnceWhileACallbackLives) {
  EXPECT_FALSE(store.take_announcement()) << "nothing owed";
  ASSERT_TRUE(add("a"));
  store.owe_announcement();
  EXPECT_TRUE(store.take_announcement());
  EXPECT_FALSE(store.take_announcement()) << "taken already";
  store.owe_announcement();
  clock.advance(120s);
  EXPECT_FALSE(store.take_announcement()) << "the callback has expired";
  // A live callback alone does not bring the announcement back, since the debt was dropped and not
  // just suspended.
  ASSERT_TRUE(add("b"));
  EXPECT_FALSE(store.take_announcement()) << "the expired one's debt went with it";
}

TEST_F(CallbackStore, DuplicateStateIsNotStored) {
  ASSERT_TRUE(store.add("a", link("a", "error=auth_failed")));
  EXPECT_FALSE(store.add("a", link("a", "code=other")));
  ASSERT_NE(store.find("a"), nullptr);
  EXPECT_EQ(store.find("a")->url, link("a", "error=auth_failed"));
  EXPECT_EQ(store.find("b"), nullptr);
}

TEST_F(CallbackStore, FullStoreKeepsTheEightNewest) {
  std::vector<std::string> expected;
  // The inclusive bound adds one callback more than the store holds, so s0 is pushed out and s1 to
  // s8 remain.
  for (int i = 0; i <= static_cast<int>(kMaxCallbacks); ++i) {
    const std::string state = "s" + std::to_string(i);
    ASSERT_TRUE(add(state));
    if (i > 0) expected.push_back(state);
  }
  EXPECT_EQ(states(), expected);
  // The dropped callback no longer counts as a duplicate.
  EXPECT_TRUE(add("s0"));
  EXPECT_EQ(store.entries().front().state, "s2");
}

TEST_F(CallbackStore, WithAnExpectationOnlyItsStateIsAccepted) {
  store.begin("a");
  EXPECT_FALSE(add("b"));
  EXPECT_TRUE(store.entries().empty());
  EXPECT_TRUE(add("a"));
  EXPECT_EQ(states(), (std::vector<std::string>{"a"}));
}

TEST_F(CallbackStore, ExpectationLapsesWhenItsWholeSecondsReach600) {
  store.begin("a");
  clock.advance(599s);
  store.prune_expired();
  ASSERT_TRUE(store.expected());
  EXPECT_FALSE(add("b"));
  clock.advance(1s);
  // No prune runs in between: add itself drops the expectation at 600 s and then accepts b.
  EXPECT_TRUE(add("b"));
  EXPECT_FALSE(store.expected());
}

TEST_F(CallbackStore, BeginDropsOtherStatesAndKeepsItsOwn) {
  ASSERT_TRUE(add("a"));
  clock.advance(5s);
  ASSERT_TRUE(add("b"));
  const base::Instant b_received = clock.now();
  ASSERT_TRUE(add("c"));
  clock.advance(5s);
  store.begin("b");
  EXPECT_EQ(states(), (std::vector<std::string>{"b"}));
  // b arrived at 5 s and begin ran at 10 s. The entry keeps its arrival time, so begin does not
  // prolong its life, while the expectation counts from now.
  EXPECT_EQ(store.entries().front().received_at, b_received);
  ASSERT_TRUE(store.expected());
  EXPECT_EQ(store.expected()->state, "b");
  EXPECT_EQ(store.expected()->since, clock.now());
}

TEST_F(CallbackStore, BeginReplacesTheEarlierExpectationAndItsAge) {
  store.begin("a");
  clock.advance(500s);
  store.begin("b");
  clock.advance(500s);  // 1000 s after the first begin, 500 s after the second
  EXPECT_FALSE(add("a"));
  // Had the age run on from the first begin, the expectation would have lapsed at 600 s and c
  // would be accepted.
  EXPECT_FALSE(add("c"));
  EXPECT_TRUE(add("b"));
  ASSERT_TRUE(store.expected());
  EXPECT_EQ(store.expected()->state, "b");
}

// Sign-in launches: a few per user input, and a few per page load without input; a page without
// input gets no more, however long it waits.
TEST_F(CallbackStore, LaunchesAreAFewPerUserInputOrPageLoad) {
  // Steps share one store, and each wait counts from the step before. The allowance is two
  // launches: input 0 gets two and stays refused a minute later, and input 1 renews it. Input 2
  // spends one, then the page load renews the allowance, so two more pass before the refusal.
  const struct Step {
    const char* what;
    std::chrono::milliseconds after;
    std::uint64_t input;
    bool admitted;
    bool page_loaded = false;
  } steps[] = {
      {"the first, without input", 0ms, 0, true},
      {"a second, the same input", 100ms, 0, true},
      {"a third, the same input", 100ms, 0, false},
      {"a slow burst stays refused", 4900ms, 0, false},
      {"after a quiet while, still refused", 60000ms, 0, false},
      {"new input", 10ms, 1, true},
      {"the same input again", 10ms, 1, true},
      {"spent", 10ms, 1, false},
      {"more input", 10ms, 2, true},
      {"a new page load, without new input", 10ms, 2, true, true},
      {"its second", 10ms, 2, true},
      {"spent again", 10ms, 2, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock.advance(step.after);
    // Reported before the launch, so this step already draws on the new page's allowance.
    if (step.page_loaded) store.page_loaded();
    EXPECT_EQ(store.admit_launch(step.input), step.admitted);
  }
}

TEST(PendingDeepLinks, MovedStoreKeepsItsCallbacksAndClock) {
  base::ManualClock clock;
  PendingDeepLinks pending(clock.clock());
  {
    auto callbacks = pending.callbacks().lock();
    ASSERT_TRUE(callbacks.has_value());
    ASSERT_TRUE((*callbacks)->add("a", link("a")));
  }
  PendingDeepLinks moved(std::move(pending));
  auto callbacks = moved.callbacks().lock();
  ASSERT_TRUE(callbacks.has_value());
  EXPECT_EQ((*callbacks)->entries().size(), 1u);
  // The moved store still reads this clock, so advancing it expires the callback.
  clock.advance(120s);
  (*callbacks)->prune_expired();
  EXPECT_TRUE((*callbacks)->entries().empty());
}

}  // namespace
}  // namespace quorvin::oauth
