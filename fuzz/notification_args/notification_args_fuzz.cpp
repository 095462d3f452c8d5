// Runs the notification argument rules and the store through a script of lines read from the
// input, as the three commands and a click use them:
//   S<binding>\t<messageId>\t<path>   show_desktop_notification
//   C<byte>                           a click on the notification with that id (last id - byte)
//   R<binding>                        read_desktop_notification
//   A<binding>\t<id>                  ack_desktop_notification, <id> a decimal integer
//   T<byte>                           the clock moves on by byte times 11 seconds
//   W<byte>                           a fresh store whose last id is 2^32 - byte (ids wrap)
// The rules must agree with a version written apart from them; arguments they refuse,
// a duplicate and an acknowledgement leave the store as it was (apart from the flag it clears);
// the store never holds more than kMaxNotifications, never two records of one message, hands out
// consecutive ids, and after pruning holds nothing at or past its lifetime. Without a wrap, at
// most one record per binding waits for the page.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time/clock.hpp"
#include "desktop_notifications/rules.hpp"
#include "desktop_notifications/store.hpp"
#include "script_lines.hpp"

namespace {

namespace dn = quorvin::desktop_notifications;

void require(bool condition) {
  if (!condition) std::abort();
}

// The rules as their description reads, written apart from them: 1 to 96 bytes of
// [A-Za-z0-9_-]; "/messages", "/messages?with=" and "group:" or nothing, or "/rooms/", then one.
bool reference_identifier(std::string_view s) {
  if (s.empty() || s.size() > 96) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool reference_path(std::string_view s) {
  if (s == "/messages") return true;
  for (const std::string_view prefix : {"/messages?with=group:", "/messages?with=", "/rooms/"}) {
    if (s.starts_with(prefix) && reference_identifier(s.substr(prefix.size()))) return true;
  }
  return false;
}

using Record = std::tuple<std::string, std::string, std::string, std::uint32_t, bool>;

std::vector<Record> snapshot(const dn::Notifications& store) {
  std::vector<Record> records;
  for (const auto& n : store.queue()) {
    records.emplace_back(n.binding, n.message_id, n.path, n.id, n.awaiting_ack);
  }
  return records;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto tab = text.find('\t');
    parts.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) return parts;
    text.remove_prefix(tab + 1);
  }
}

struct Run {
  quorvin::base::ManualClock clock;
  dn::Notifications store{clock.clock()};
  bool wrapped = false;

  void show(std::string_view argument) {
    const auto parts = fields(argument);
    if (parts.size() != 3) return;
    const bool valid = dn::is_safe_identifier(parts[0]) && dn::is_safe_identifier(parts[1]) &&
                       dn::is_valid_path(parts[2]);
    require(valid == (reference_identifier(parts[0]) && reference_identifier(parts[1]) &&
                      reference_path(parts[2])));
    store.prune();  // what add() does first
    const auto before = snapshot(store);
    const std::uint32_t last = store.last_id();
    if (!valid) return require(snapshot(store) == before);
    const auto id = store.add(std::string(parts[0]), std::string(parts[1]), std::string(parts[2]));
    const auto after = snapshot(store);
    if (!id) {
      require(after == before && store.last_id() == last);
      return;
    }
    require(*id == static_cast<std::uint32_t>(last + 1) && store.last_id() == *id);
    require(after.back() == Record(std::string(parts[0]), std::string(parts[1]),
                                   std::string(parts[2]), *id, false));
    const std::size_t kept = std::min(before.size(), dn::kMaxNotifications - 1);
    require(after.size() == kept + 1);
    require(std::equal(after.begin(), after.end() - 1,
                       before.end() - static_cast<std::ptrdiff_t>(kept)));
  }

  void click(std::uint32_t id) {
    store.prune();
    const dn::Notification* clicked = store.oldest_with_id(id);
    if (!clicked) return;
    const std::string binding = clicked->binding;
    store.for_each_of_binding(binding, [id](dn::Notification& n) { n.awaiting_ack = n.id == id; });
    const dn::Notification* waiting = store.newest_awaiting_ack(binding);
    require(waiting && waiting->id == id && waiting->binding == binding);
  }

  void read(std::string_view binding) {
    if (!dn::is_safe_identifier(binding)) return;
    store.prune();
    if (const auto* opened = store.newest_awaiting_ack(binding)) {
      require(opened->binding == binding && opened->awaiting_ack);
      require(dn::is_valid_path(opened->path));
      // The id travels to the page as a signed 32-bit number and comes back as one.
      const auto as_page_sees = static_cast<std::int32_t>(opened->id);
      require(static_cast<std::uint32_t>(as_page_sees) == opened->id);
    }
  }

  void ack(std::string_view argument) {
    const auto parts = fields(argument);
    if (parts.size() != 2 || !dn::is_safe_identifier(parts[0])) return;
    std::int32_t id = 0;
    const auto [end, error] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), id);
    if (error != std::errc{} || end != parts[1].data() + parts[1].size()) return;
    auto before = snapshot(store);
    if (auto* record = store.oldest_with_id_and_binding(static_cast<std::uint32_t>(id), parts[0])) {
      record->awaiting_ack = false;
      for (auto& r : before) {
        if (std::get<3>(r) == record->id && std::get<0>(r) == record->binding) {
          std::get<4>(r) = false;
          break;
        }
      }
    }
    require(snapshot(store) == before);
  }

  void check() const {
    const auto& queue = store.queue();
    require(queue.size() <= dn::kMaxNotifications);
    std::set<std::pair<std::string_view, std::string_view>> messages;
    std::set<std::string_view> waiting;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const auto& n = queue[i];
      require(dn::is_safe_identifier(n.binding) && dn::is_safe_identifier(n.message_id) &&
              dn::is_valid_path(n.path));
      require(messages.emplace(n.binding, n.message_id).second);
      if (i > 0) require(queue[i - 1].created_at <= n.created_at);
      if (wrapped) continue;
      if (i > 0) require(queue[i - 1].id < n.id);
      if (n.awaiting_ack) require(waiting.insert(n.binding).second);
    }
  }

  void pruned() {
    store.prune();
    for (const auto& n : store.queue()) {
      require(quorvin::base::whole_seconds_between(n.created_at, clock.now()) <
              dn::kLifetimeSeconds);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  auto run = std::make_unique<Run>();
  while (const auto next = quorvin::fuzz::next_line(script)) {
    const std::string_view line = *next;
    const std::string_view argument = line.substr(1);
    const unsigned byte = argument.empty() ? 0 : static_cast<unsigned char>(argument.front());
    switch (line.front()) {
      case 'S':
        run->show(argument);
        break;
      case 'C':
        run->click(run->store.last_id() - byte);
        break;
      case 'R':
        run->read(argument);
        break;
      case 'A':
        run->ack(argument);
        break;
      case 'T':
        run->clock.advance(std::chrono::seconds(11 * byte));
        run->pruned();
        break;
      case 'W':
        run = std::make_unique<Run>();
        run->store = dn::Notifications(run->clock.clock(), static_cast<std::uint32_t>(0) - byte);
        run->wrapped = true;
        break;
      default:
        break;
    }
    run->check();
  }
  return 0;
}
