#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/clock.hpp"
#include "base/url/url.hpp"

namespace quorvin::oauth {

inline constexpr std::size_t kMaxCallbacks = 8;
inline constexpr std::int64_t kCallbackLifetimeSeconds = 120;
inline constexpr std::int64_t kExpectationLifetimeSeconds = 600;
// Sign-in launches one user input admits (a second try after a slow browser, say), and a page
// load without input: after those only new input admits one.
inline constexpr int kLaunchesPerInput = 2;

// A sign-in callback link that arrived and waits for the dashboard to read it.
struct CallbackEntry {
  std::string state;
  url::Url url;
  base::Instant received_at;
};

// The sign-in the dashboard started last, whose callbacks alone are stored while it lasts.
struct Expectation {
  std::string state;
  base::Instant since;
};

// The callbacks that arrived, oldest at the front, and the sign-in being waited for. Small enough
// that every lookup is a linear scan.
class Callbacks {
 public:
  explicit Callbacks(base::Clock clock = base::monotonic_clock());

  // Stores a callback unless a sign-in of another state is expected or one of this state is
  // already stored. A full store drops its oldest callback. Prunes first.
  bool add(std::string state, url::Url url);

  // Expects `state` from now on, replacing any earlier expectation, and drops the callbacks of
  // every other state.
  void begin(std::string state);

  // Removes callbacks kCallbackLifetimeSeconds old or older, and lets an expectation lapse at
  // kExpectationLifetimeSeconds.
  void prune_expired();

  // Whether a sign-in launch may start the browser now, given the count of the user's real input
  // in the window that asks: kLaunchesPerInput for each input, or for the page's load when it had
  // none since. However slowly a page without input goes through its requests, it gets no more.
  bool admit_launch(std::uint64_t user_input_count);
  // The dashboard has loaded a page: its launches start afresh.
  void page_loaded();

  // A callback was stored while no dashboard page could hear of it: the next dashboard page to
  // load is told.
  void owe_announcement() { announcement_owed_ = true; }
  // Whether a dashboard page that has just loaded is to be told: once, and only while a stored
  // callback lives. Prunes first.
  bool take_announcement();

  // The oldest callback of `state`, or nullptr.
  const CallbackEntry* find(std::string_view state) const;

  const std::deque<CallbackEntry>& entries() const { return entries_; }
  const std::optional<Expectation>& expected() const { return expected_; }

 private:
  void prune_at(base::Instant now);

  base::Clock clock_;
  std::deque<CallbackEntry> entries_;
  std::optional<Expectation> expected_;
  // The input the last admitted launches answered (none since the page loaded: nullopt), and
  // how many it admitted.
  std::optional<std::uint64_t> launch_input_;
  int launches_for_input_ = 0;
  bool announcement_owed_ = false;
};

}  // namespace quorvin::oauth
