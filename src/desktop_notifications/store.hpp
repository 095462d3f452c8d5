#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time/clock.hpp"

namespace quorvin::desktop_notifications {

inline constexpr std::size_t kMaxNotifications = 64;
inline constexpr std::int64_t kLifetimeSeconds = 900;
// Desktop notifications shown within any one second; more wait their turn, so a page cannot
// cover the desktop with a burst.
inline constexpr std::size_t kMaxShownPerSecond = 4;

// One notification raised for the dashboard and the route it opens when clicked.
struct Notification {
  std::string binding;
  std::string message_id;
  std::string path;
  base::Instant created_at;
  std::uint32_t id = 0;
  bool awaiting_ack = false;
};

// The recent notifications, oldest at the front. Small enough that every lookup is a linear scan.
class Notifications {
 public:
  // `last_id` is the last id handed out: 0 at start, so the first id is 1.
  explicit Notifications(base::Clock clock = base::monotonic_clock(), std::uint32_t last_id = 0);

  // Stores a record unless (binding, message_id) is already present; returns its id. A full queue
  // drops its oldest record; ids wrap at 2^32, so after a wrap they may repeat.
  std::optional<std::uint32_t> add(std::string binding, std::string message_id, std::string path);

  // Removes the records that are kLifetimeSeconds old or older.
  void prune();

  // Whether a record of (binding, message_id) is stored, after pruning.
  bool contains(std::string_view binding, std::string_view message_id);

  // Takes the right to show one more desktop notification now: refused once kMaxShownPerSecond
  // were shown within the last second, or kMaxNotifications within kLifetimeSeconds (no more
  // than the queue can answer clicks for are ever out on the desktop).
  bool take_show();

  // A show that take_show refused for the per-second bound may wait its turn: as long as the
  // shows out and those waiting stay within kMaxNotifications. A show that waits reserves its
  // place here until it leaves the wait (shown or not).
  bool reserve_wait();
  void leave_wait();

  // How long until take_show admits one more for the per-second bound (zero: now).
  std::chrono::nanoseconds next_show_in();

  Notification* newest_awaiting_ack(std::string_view binding);
  Notification* oldest_with_id(std::uint32_t id);
  Notification* oldest_with_id_and_binding(std::uint32_t id, std::string_view binding);

  // Calls fn(Notification&) for every record of the binding, oldest first.
  template <class Fn>
  void for_each_of_binding(std::string_view binding, Fn&& fn) {
    for (Notification& n : queue_) {
      if (n.binding == binding) fn(n);
    }
  }

  const std::deque<Notification>& queue() const { return queue_; }
  std::uint32_t last_id() const { return last_id_; }

 private:
  void prune_at(base::Instant now);
  void forget_old_shows(base::Instant now);
  // How long from `now` until the per-second bound admits one more show (zero: at once).
  std::chrono::nanoseconds per_second_wait(base::Instant now) const;

  base::Clock clock_;
  std::uint32_t last_id_;
  std::deque<Notification> queue_;
  std::deque<base::Instant> shown_;  // when the shows of the last kLifetimeSeconds were taken
  std::size_t waiting_ = 0;
};

}  // namespace quorvin::desktop_notifications
