// Runs the sign-in store through a script of lines read from the input, as the deep-link intake
// and the two sign-in commands use it:
//   L<link>   a link arrives: stored only when it is a well-formed callback
//   B<state>  a sign-in starts and expects <state>
//   T<n>      the clock moves on by n (a byte) times 7 seconds
//   F<state>  the page reads the callback of <state>
// A callback's state is 22 URL-safe bytes, and writing the link out and reading it again gives
// the same state. After every step the store holds at most kMaxCallbacks entries, one per state,
// only of the expected state while one is expected, and none that has reached its lifetime. A
// link that is refused, or a callback the store turns down, leaves the store as it was.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/clock.hpp"
#include "base/url/form_urlencoded.hpp"
#include "base/url/url.hpp"
#include "oauth/callbacks.hpp"
#include "oauth/links.hpp"
#include "script_lines.hpp"

namespace {

namespace oauth = quorvin::oauth;
namespace url = quorvin::url;
constexpr std::string_view kScheme = "cz.quorvin.app";

void require(bool condition) {
  if (!condition) std::abort();
}

struct Snapshot {
  std::vector<std::string> states;
  std::vector<std::string> links;
  std::optional<std::string> expected;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const oauth::Callbacks& store) {
  Snapshot shot;
  for (const auto& entry : store.entries()) {
    shot.states.push_back(entry.state);
    shot.links.emplace_back(entry.url.href());
  }
  if (store.expected()) shot.expected = store.expected()->state;
  return shot;
}

// The callback's state, checked against the query as the form decoder reads it.
std::optional<std::string> accepted_state(const url::Url& link) {
  auto state = oauth::callback_state(link, kScheme);
  if (!state) return std::nullopt;
  require(oauth::is_urlsafe(*state));
  require(link.scheme() == kScheme && link.host() == "auth" && link.query().has_value());
  const auto pairs = url::parse_form_urlencoded(*link.query());
  const auto named = [&](std::string_view name) {
    return std::ranges::count_if(pairs, [&](const auto& pair) { return pair.first == name; });
  };
  require(named("state") == 1 && named("code") + named("error") == 1);
  require(pairs.size() == 2);
  const auto again = url::parse(link.href());
  require(again && oauth::callback_state(*again, kScheme) == state);
  // Only this scheme's links are callbacks.
  require(!oauth::callback_state(link, "cz.quorvin.ap"));
  return state;
}

void check_invariants(const oauth::Callbacks& store) {
  const auto& entries = store.entries();
  require(entries.size() <= oauth::kMaxCallbacks);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    require(oauth::is_urlsafe(entries[i].state));
    if (store.expected()) require(entries[i].state == store.expected()->state);
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      require(entries[i].state != entries[j].state);
      require(entries[i].received_at <= entries[j].received_at);
    }
  }
}

void arrive(oauth::Callbacks& store, std::string_view text) {
  store.prune_expired();  // what add() does first, so that the store's answer alone is compared
  const Snapshot before = snapshot(store);
  auto link = url::parse(text);
  const auto state = link ? accepted_state(*link) : std::nullopt;
  if (!state) {
    require(snapshot(store) == before);
    return;
  }
  const std::string href(link->href());
  if (!store.add(*state, std::move(*link))) {
    require(snapshot(store) == before);
    require(store.find(*state) != nullptr || (before.expected && before.expected != *state));
    return;
  }
  const Snapshot after = snapshot(store);
  require(after.states.back() == *state && after.links.back() == href);
  const std::size_t kept = after.states.size() - 1;
  require(kept == std::min(before.states.size(), oauth::kMaxCallbacks - 1));
  // The oldest go first when the store is full; the others keep their order.
  require(std::equal(after.states.begin(), after.states.end() - 1,
                     before.states.end() - static_cast<std::ptrdiff_t>(kept)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  quorvin::base::ManualClock clock;
  oauth::Callbacks store(clock.clock());
  while (const auto next = quorvin::fuzz::next_line(script)) {
    const std::string_view line = *next;
    const std::string_view argument = line.substr(1);
    switch (line.front()) {
      case 'L':
        arrive(store, argument);
        break;
      case 'B':
        if (oauth::is_urlsafe(argument)) {
          store.begin(std::string(argument));
          require(store.expected() && store.expected()->state == argument);
        }
        break;
      case 'T':
        clock.advance(std::chrono::seconds(7 * (argument.empty() ? 1 : argument.front() & 0xff)));
        break;
      case 'F': {
        store.prune_expired();
        for (const auto& entry : store.entries()) {
          require(quorvin::base::whole_seconds_between(entry.received_at, clock.now()) <
                  oauth::kCallbackLifetimeSeconds);
        }
        if (store.expected()) {
          require(quorvin::base::whole_seconds_between(store.expected()->since, clock.now()) <
                  oauth::kExpectationLifetimeSeconds);
        }
        const auto* found = store.find(argument);
        if (found) {
          require(found->state == argument);
          require(quorvin::base::whole_seconds_between(found->received_at, clock.now()) <
                  oauth::kCallbackLifetimeSeconds);
        }
        break;
      }
      default:
        break;
    }
    check_invariants(store);
  }
  return 0;
}
