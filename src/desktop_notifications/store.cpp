/*
 * Keeps the recent notification records in one queue and, apart from it, the instants of recent
 * shows and a count of waiting ones, which together limit what goes out. A show passes contains,
 * take_show and add in that order; one that must wait holds a place from reserve_wait to
 * leave_wait. Nothing here locks, so callers hold the store's lock across such a sequence. The
 * lookups return pointers into the queue, to be dropped before the next add or prune.
 */
#include "desktop_notifications/store.hpp"

#include <algorithm>

namespace quorvin::desktop_notifications {

Notifications::Notifications(base::Clock clock, std::uint32_t last_id)
    : clock_(std::move(clock)), last_id_(last_id) {}

std::optional<std::uint32_t> Notifications::add(std::string binding, std::string message_id,
                                                std::string path) {
  // One reading of the clock: the record is created at the instant the queue was pruned.
  const base::Instant now = clock_();
  // Pruned before the duplicate check, so an expired record does not keep its message from being
  // raised again.
  prune_at(now);
  const bool duplicate = std::ranges::any_of(queue_, [&](const Notification& n) {
    return n.binding == binding && n.message_id == message_id;
  });
  if (duplicate) return std::nullopt;
  // Comes after the duplicate check, so a repeated message neither evicts a record nor uses up an
  // id.
  if (queue_.size() == kMaxNotifications) queue_.pop_front();
  ++last_id_;  // unsigned: the maximum is followed by 0
  queue_.push_back(Notification{.binding = std::move(binding),
                                .message_id = std::move(message_id),
                                .path = std::move(path),
                                .created_at = now,
                                .id = last_id_,
                                .awaiting_ack = false});
  return last_id_;
}

void Notifications::prune() {
  prune_at(clock_());
}

bool Notifications::contains(std::string_view binding, std::string_view message_id) {
  prune();
  return std::ranges::any_of(queue_, [&](const Notification& n) {
    return n.binding == binding && n.message_id == message_id;
  });
}

void Notifications::forget_old_shows(base::Instant now) {
  std::erase_if(shown_, [now](base::Instant at) {
    return base::whole_seconds_between(at, now) >= kLifetimeSeconds;
  });
}

bool Notifications::reserve_wait() {
  forget_old_shows(clock_());
  // With 60 shown and 3 waiting one more may wait; that makes 64, and the next is refused.
  if (shown_.size() + waiting_ >= kMaxNotifications) return false;
  ++waiting_;
  return true;
}

void Notifications::leave_wait() {
  if (waiting_ > 0) --waiting_;
}

std::chrono::nanoseconds Notifications::next_show_in() {
  const base::Instant now = clock_();
  forget_old_shows(now);
  return per_second_wait(now);
}

bool Notifications::take_show() {
  const base::Instant now = clock_();
  forget_old_shows(now);
  // The first bound can refuse while next_show_in reports zero, as that looks at the second bound
  // alone; take_turn tells the two refusals apart by this.
  if (shown_.size() >= kMaxNotifications || per_second_wait(now) > std::chrono::nanoseconds(0)) {
    return false;
  }
  shown_.push_back(now);
  return true;
}

std::chrono::nanoseconds Notifications::per_second_wait(base::Instant now) const {
  // The shows of the last second, newest first: one more is admitted once the one that is
  // kMaxShownPerSecond from the newest has turned one whole second old.
  std::size_t recent = 0;
  // Shows at 0.0, 0.2, 0.4 and 0.6 s, asked at 0.7 s: the fourth from the newest is the one at
  // 0.0, so the wait is 0.3 s.
  for (auto at = shown_.rbegin(); at != shown_.rend(); ++at) {
    if (base::whole_seconds_between(*at, now) >= 1) continue;
    if (++recent == kMaxShownPerSecond) {
      return std::max(std::chrono::nanoseconds(0), *at + std::chrono::seconds(1) - now);
    }
  }
  return std::chrono::nanoseconds(0);
}

void Notifications::prune_at(base::Instant now) {
  std::erase_if(queue_, [now](const Notification& n) {
    return base::whole_seconds_between(n.created_at, now) >= kLifetimeSeconds;
  });
}

Notification* Notifications::newest_awaiting_ack(std::string_view binding) {
  // Age is judged by position, not by id, because ids wrap.
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (it->awaiting_ack && it->binding == binding) return &*it;
  }
  return nullptr;
}

Notification* Notifications::oldest_with_id(std::uint32_t id) {
  for (Notification& n : queue_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

Notification* Notifications::oldest_with_id_and_binding(std::uint32_t id,
                                                        std::string_view binding) {
  for (Notification& n : queue_) {
    // The binding must match too, so an id alone cannot acknowledge another binding's record.
    if (n.id == id && n.binding == binding) return &n;
  }
  return nullptr;
}

}  // namespace quorvin::desktop_notifications
