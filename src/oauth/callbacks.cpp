/*
 * Holds sign-in callbacks in order of arrival, beside the one expectation that limits which states
 * may enter. begin sets that expectation and add obeys it. Expiry happens only inside calls, as no
 * timer runs, and nothing here locks, so callers that share an object must serialise their calls.
 */
#include "oauth/callbacks.hpp"

#include <algorithm>
#include <utility>

namespace quorvin::oauth {

Callbacks::Callbacks(base::Clock clock) : clock_(std::move(clock)) {}

bool Callbacks::add(std::string state, url::Url url) {
  // One reading of the clock: the callback arrives at the instant the store was pruned.
  const base::Instant now = clock_();
  prune_at(now);
  if (expected_ && expected_->state != state) return false;
  if (find(state) != nullptr) return false;
  if (entries_.size() == kMaxCallbacks) entries_.pop_front();
  entries_.push_back(
      CallbackEntry{.state = std::move(state), .url = std::move(url), .received_at = now});
  return true;
}

void Callbacks::begin(std::string state) {
  expected_ = Expectation{.state = std::move(state), .since = clock_()};
  std::erase_if(entries_, [this](const CallbackEntry& e) { return e.state != expected_->state; });
}

void Callbacks::prune_expired() {
  prune_at(clock_());
}

bool Callbacks::take_announcement() {
  prune_expired();
  // The exchange stands first so that the debt is cleared even when every callback has expired.
  return std::exchange(announcement_owed_, false) && !entries_.empty();
}

void Callbacks::prune_at(base::Instant now) {
  std::erase_if(entries_, [now](const CallbackEntry& e) {
    return base::whole_seconds_between(e.received_at, now) >= kCallbackLifetimeSeconds;
  });
  // Once the expectation lapses, add takes callbacks of any state again.
  if (expected_ &&
      base::whole_seconds_between(expected_->since, now) >= kExpectationLifetimeSeconds) {
    expected_.reset();
  }
}

bool Callbacks::admit_launch(std::uint64_t user_input_count) {
  // With two launches per input, a count of 5 admits two calls and refuses the third, until the
  // count changes or a page loads.
  if (launch_input_ != user_input_count) {
    launch_input_ = user_input_count;
    launches_for_input_ = 1;
    return true;
  }
  if (launches_for_input_ >= kLaunchesPerInput) return false;
  ++launches_for_input_;
  return true;
}

void Callbacks::page_loaded() {
  launch_input_.reset();
  launches_for_input_ = 0;
}

const CallbackEntry* Callbacks::find(std::string_view state) const {
  for (const CallbackEntry& e : entries_) {
    if (e.state == state) return &e;
  }
  return nullptr;
}

}  // namespace quorvin::oauth
