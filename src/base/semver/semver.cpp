/*
 * Reads, writes and orders semantic versions. Parsing cuts the text from the right: build metadata
 * comes off first, then the pre-release, and what remains must be the three numbers; the first
 * part that breaks the grammar ends it with nullopt. Both orderings share one identifier
 * comparison: precedence stops after the pre-release lists, while total_order starts from
 * precedence and turns to the build lists only on a tie.
 */
#include "base/semver/semver.hpp"

#include <algorithm>
#include <charconv>

namespace quorvin::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

bool has_leading_zero(std::string_view digits) {
  return digits.size() > 1 && digits[0] == '0';
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_numeric(text) || has_leading_zero(text)) return std::nullopt;
  std::uint64_t value = 0;
  // Digits alone do not guarantee a fit: 18446744073709551616 is one past the 64-bit range, so
  // from_chars reports an error and the number is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers; `numeric_without_zeros` applies the pre-release rule.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          bool numeric_without_zeros) {
  std::vector<std::string> ids;
  while (true) {
    const auto dot = text.find('.');
    const auto id = text.substr(0, dot);
    // The empty check refuses "a..b", a trailing dot, and a bare "1.0.0-" or "1.0.0+", whose list
    // text is empty.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    // "0" and "01a" pass, the latter because it is not numeric; "01" fails.
    if (numeric_without_zeros && is_numeric(id) && has_leading_zero(id)) return std::nullopt;
    ids.emplace_back(id);
    if (dot == std::string_view::npos) return ids;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers by value (of any length), numeric before alphanumeric, otherwise ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    // For an identifier of zeros only, the search gives npos; min turns that into the size, so the
    // value becomes empty, below every other number, where substr(npos) would throw.
    const auto a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // With the zeros gone, more digits mean a larger number, so "10" beats "9" by length alone and
    // nothing is converted that could overflow.
    if (auto c = a_value.size() <=> b_value.size(); c != 0) return c;
    if (auto c = a_value <=> b_value; c != 0) return c;
    // Only build metadata may carry leading zeros; the text keeps "01" and "1" apart.
    return a <=> b;
  }
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const auto common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When one list is the start of the other, the shorter comes first: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

// An empty list comes first when `empty_first`, else last; other lists go identifier by
// identifier.
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, bool empty_first) {
  if (a.empty() || b.empty()) {
    // With only `a` empty this compares false with true and gives less, so `a` comes first; `0 <=>
    // c` reverses that, and two empty lists stay equal.
    const auto c = b.empty() <=> a.empty();
    return empty_first ? c : 0 <=> c;
  }
  return compare_identifiers(a, b);
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version version;
  // The '+' is looked for before the '-', because build metadata may contain hyphens: "1.0.0+a-b"
  // has no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first '-' separates; later ones belong to the identifiers, as in "1.0.0-x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  // A missing first dot is carried into `second`, so one check covers both.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, first));
  const auto minor = parse_number(text.substr(first + 1, second - first - 1));
  const auto patch = parse_number(text.substr(second + 1));  // a third '.' fails here
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string to_string(const Version& version) {
  std::string text = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                     std::to_string(version.patch);
  const auto append = [&text](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      text += i == 0 ? lead : '.';
      text += ids[i];
    }
  };
  append('-', version.pre);
  append('+', version.build);
  return text;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below its release: the empty list comes last.
  return compare_lists(a.pre, b.pre, false);
}

std::strong_ordering total_order(const Version& a, const Version& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  return compare_lists(a.build, b.build, true);
}

bool operator==(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
         a.build == b.build;
}

std::string_view strip_leading_v(std::string_view text) {
  // A text of nothing but 'v' gives an empty view, again through min.
  return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

}  // namespace quorvin::semver
