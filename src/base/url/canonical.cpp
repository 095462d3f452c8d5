#include "base/url/canonical.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/url/percent_encode.hpp"

namespace quorvin::url::detail {
namespace {

constexpr std::size_t kSchemeEnd = 5;  // "https"
constexpr std::size_t kHostStart = 8;  // after "https://"

// What each byte may be, where, for the input to be its own serialisation.
constexpr std::uint8_t kHostByte = 1;      // a-z 0-9 - .
constexpr std::uint8_t kPathByte = 2;      // kept as it is in a special URL's path
constexpr std::uint8_t kQueryByte = 4;     // kept as it is in a special URL's query
constexpr std::uint8_t kFragmentByte = 8;  // kept as it is in a fragment
constexpr std::array<std::uint8_t, 256> kAllowed = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned byte = 0x21; byte < 0x7f; ++byte) {
    const auto keeps = [&](EncodeSet set) { return (kEncodeTable[byte] & encode_bit(set)) == 0; };
    if (keeps(EncodeSet::Path) && byte != '\\') table[byte] |= kPathByte;
    if (keeps(EncodeSet::SpecialQuery)) table[byte] |= kQueryByte;
    if (keeps(EncodeSet::Fragment)) table[byte] |= kFragmentByte;
  }
  for (unsigned char byte = 'a'; byte <= 'z'; ++byte) table[byte] |= kHostByte;
  for (unsigned char byte = '0'; byte <= '9'; ++byte) table[byte] |= kHostByte;
  table['-'] |= kHostByte;
  table['.'] |= kHostByte;
  return table;
}();

bool allowed(char c, std::uint8_t where) {
  return (kAllowed[static_cast<unsigned char>(c)] & where) != 0;
}

bool is_letter(char c) {
  return c >= 'a' && c <= 'z';
}

// Whether `host` is a domain that the host parser returns as it is: no IPv4 address (which the
// last label would start with a digit for), no label that IDNA would check or change.
bool is_plain_domain(std::string_view host) {
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') continue;
    if (i == label || host.substr(label, 4) == "xn--") return false;
    if (i == host.size() && !is_letter(host[label])) return false;
    label = i + 1;
  }
  return true;
}

// A segment that the path parser would drop or climb with: ".", "..", and their "%2e" spellings.
bool is_dot_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 6) return false;
  const auto dot_at = [&](std::size_t i) -> std::size_t {
    if (segment[i] == '.') return 1;
    if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      return 3;
    }
    return 0;
  };
  std::size_t dots = 0;
  for (std::size_t i = 0; i < segment.size(); ++dots) {
    const auto length = dot_at(i);
    if (length == 0) return false;
    i += length;
  }
  return dots <= 2;
}

// The end of the bytes from `from` that are all allowed `where`, up to `stop` or the end.
std::size_t scan(std::string_view input, std::size_t from, std::uint8_t where, char stop) {
  while (from < input.size() && input[from] != stop && allowed(input[from], where)) ++from;
  return from;
}

}  // namespace

std::optional<Url> parse_canonical_https(std::string_view input) {
  if (!input.starts_with("https://")) return std::nullopt;
  const std::size_t host_end = scan(input, kHostStart, kHostByte, '\0');
  if (!is_plain_domain(input.substr(kHostStart, host_end - kHostStart))) return std::nullopt;

  std::size_t at = host_end;
  std::optional<std::uint16_t> port;
  if (at < input.size() && input[at] == ':') {
    unsigned value = 0;
    const std::size_t digits = ++at;
    while (at < input.size() && input[at] >= '0' && input[at] <= '9' && at - digits < 5) {
      value = value * 10 + static_cast<unsigned>(input[at++] - '0');
    }
    // An empty port, a leading zero, 443 and anything past 65535 are written otherwise.
    if (at == digits || input[digits] == '0' || value == 443 || value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  const std::size_t authority_end = at;
  if (at == input.size() || input[at] != '/') return std::nullopt;  // the path gets its "/"
  while (at < input.size() && input[at] == '/') {
    const std::size_t segment = ++at;
    while (at < input.size() && input[at] != '/' && allowed(input[at], kPathByte)) ++at;
    if (is_dot_segment(input.substr(segment, at - segment))) return std::nullopt;
  }
  std::size_t query = Url::kNone;
  if (at < input.size() && input[at] == '?') {
    query = at;
    at = scan(input, at + 1, kQueryByte, '#');
  }
  std::size_t fragment = Url::kNone;
  if (at < input.size() && input[at] == '#') {
    fragment = at;
    at = scan(input, at + 1, kFragmentByte, '\0');
  }
  if (at != input.size()) return std::nullopt;

  Url url;
  url.href_.assign(input);
  url.scheme_end_ = kSchemeEnd;
  url.username_end_ = url.host_start_ = kHostStart;
  url.host_end_ = host_end;
  url.authority_end_ = url.path_start_ = authority_end;
  url.query_start_ = query;
  url.fragment_start_ = fragment;
  url.port_ = port;
  url.host_type_ = HostType::Domain;
  url.has_host_ = true;
  url.special_ = true;
  return url;
}

}  // namespace quorvin::url::detail
