/*
 * Decides whether an already parsed URL has one of two sign-in shapes and, if so, extracts its
 * state. Both checks first test the fixed parts of the address, then walk the decoded query pairs
 * once, refusing unknown or repeated names, and last make sure that the required ones were seen. A
 * mismatch yields an empty optional without telling which rule failed. Nothing is kept between
 * calls.
 */
#include "oauth/links.hpp"

#include <algorithm>
#include <cstddef>

#include "base/text/urlsafe.hpp"
#include "base/url/form_urlencoded.hpp"

namespace quorvin::oauth {
namespace {

constexpr std::size_t kStateLength = 22;
constexpr std::size_t kCodeLength = 43;
constexpr std::size_t kChallengeLength = 43;
constexpr std::size_t kMaxLanguageTagLength = 35;
constexpr std::string_view kBridgePathTail = "/auth/native-bridge";

bool is_urlsafe_of_length(std::string_view s, std::size_t length) {
  return s.size() == length && base::is_urlsafe(s);
}

// Plain ranges rather than <cctype>: those depend on the locale.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One or more subtags of 2 to 8 ASCII letters or digits joined by '-', 35 characters at most: the
// shape of the dashboard's locales, without a character that could start another path segment.
bool is_language_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxLanguageTagLength) return false;
  std::size_t start = 0;
  while (true) {
    // The last subtag has no '-' after it, so find gives npos and min turns that into the end of
    // the tag. For "pt-BR" the ends are 2 and then 5, which equals the size and finishes the loop.
    // A trailing '-', as in "en-", leaves an empty subtag that the length check refuses.
    const std::size_t end = std::min(tag.find('-', start), tag.size());
    const std::string_view subtag = tag.substr(start, end - start);
    if (subtag.size() < 2 || subtag.size() > 8 || !std::ranges::all_of(subtag, is_ascii_alnum)) {
      return false;
    }
    if (end == tag.size()) return true;
    start = end + 1;
  }
}

bool is_bridge_path(std::string_view path) {
  // Longer than the tail, so that a '/' before it leaves something to remove the tail from.
  if (path.size() <= kBridgePathTail.size() || !path.starts_with('/') ||
      !path.ends_with(kBridgePathTail)) {
    return false;
  }
  // "/pt-BR/auth/native-bridge" leaves "pt-BR". The size check above matters here: a path equal to
  // the 19-byte tail would have 18 bytes left after the first removal, too few for the second.
  path.remove_prefix(1);
  path.remove_suffix(kBridgePathTail.size());
  return is_language_tag(path);
}

url::FormPairs query_pairs(const url::Url& u) {
  const auto query = u.query();
  return query ? url::parse_form_urlencoded(*query) : url::FormPairs{};
}

}  // namespace

bool is_urlsafe(std::string_view s) {
  return is_urlsafe_of_length(s, kStateLength);
}

std::optional<std::string> callback_state(const url::Url& link, std::string_view scheme) {
  if (link.scheme() != scheme) return std::nullopt;
  if (!link.has_host() || link.host() != "auth") return std::nullopt;
  if (!link.pathname().empty() || link.port() || link.fragment()) return std::nullopt;
  if (!link.username().empty() || !link.password().empty()) return std::nullopt;

  std::optional<std::string> state;
  bool has_outcome = false;  // a "code" or an "error"
  // The loop keeps the returned list alive, so the state can be moved out of it.
  for (auto& [name, value] : query_pairs(link)) {
    if (name == "state") {
      // The optional doubles as the "already seen" mark, so a second state refuses the link even
      // when both are equal.
      if (state || !is_urlsafe(value)) return std::nullopt;
      state = std::move(value);
    } else if (name == "code") {
      if (has_outcome || !is_urlsafe_of_length(value, kCodeLength)) return std::nullopt;
      has_outcome = true;
    } else if (name == "error") {
      if (has_outcome || value != "auth_failed") return std::nullopt;
      has_outcome = true;
    } else {
      return std::nullopt;
    }
  }
  // Only the outcome needs a test: when the state was missing, the optional returned below is
  // empty anyway.
  if (!has_outcome) return std::nullopt;
  return state;
}

std::optional<std::string> bridge_address_state(const url::Url& address) {
  if (!is_bridge_path(address.pathname()) || address.fragment()) return std::nullopt;

  bool has_challenge = false;
  bool has_provider = false;
  std::optional<std::string> state;
  for (auto& [name, value] : query_pairs(address)) {
    if (name == "challenge") {
      if (has_challenge || !is_urlsafe_of_length(value, kChallengeLength)) return std::nullopt;
      has_challenge = true;
    } else if (name == "provider") {
      if (has_provider || (value != "discord" && value != "google")) return std::nullopt;
      has_provider = true;
    } else if (name == "state") {
      if (state || !is_urlsafe(value)) return std::nullopt;
      state = std::move(value);
    } else {
      return std::nullopt;
    }
  }
  // As in callback_state, a missing state needs no test of its own.
  if (!has_challenge || !has_provider) return std::nullopt;
  return state;
}

}  // namespace quorvin::oauth
