#include "base/url/host.hpp"

#include <unicode/uidna.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "base/text/hex.hpp"
#include "base/text/percent_decode.hpp"
#include "base/text/utf8.hpp"
#include "base/url/percent_encode.hpp"

namespace quorvin::url {
namespace {

using base::hex_digit;
using Ipv6Address = std::array<std::uint16_t, 8>;

// Any value at or above this fails every IPv4 range check, so numbers saturate here.
constexpr std::uint64_t kIpv4Overflow = std::uint64_t{1} << 32;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Per byte: whether it is a forbidden host or domain code point, and its ASCII lower case.
constexpr std::uint8_t kForbiddenHost = 1;
constexpr std::uint8_t kForbiddenDomain = 2;
// '%' and non-ASCII bytes: the domain needs decoding and IDNA, not just lower-casing.
constexpr std::uint8_t kNotPlain = 4;
struct ByteTables {
  std::array<std::uint8_t, 256> forbidden{};
  std::array<char, 256> lower{};
};

constexpr ByteTables kBytes = [] {
  ByteTables t;
  for (unsigned b = 0; b < 256; ++b) {
    t.lower[b] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
    if (b <= 0x20 || b == 0x7F) t.forbidden[b] = kForbiddenDomain;
    if (b >= 0x80) t.forbidden[b] = kNotPlain;
  }
  for (unsigned char b : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
    t.forbidden[b] = kForbiddenHost | kForbiddenDomain;
  }
  t.forbidden['%'] = kForbiddenDomain | kNotPlain;
  return t;
}();

bool is_forbidden_host_byte(char c) {
  return (kBytes.forbidden[static_cast<unsigned char>(c)] & kForbiddenHost) != 0;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// --- IPv4 -------------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_digit(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(value * radix + static_cast<unsigned>(digit), kIpv4Overflow);
  }
  return value;
}

// The URL Standard's "ends in a number" test, which decides that a domain is an IPv4 address.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  // A number ends in a digit, a hex digit or the 'x' of "0x"; most domains end in a letter.
  if (s.empty() || (hex_digit(s.back()) < 0 && s.back() != 'x' && s.back() != 'X')) return false;
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (;;) {
    if (count == numbers.size()) return std::nullopt;
    const std::size_t dot = s.find('.');
    const auto number = parse_ipv4_number(s.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.append(std::to_string((address >> shift) & 0xFF));
    if (shift > 0) out.push_back('.');
  }
}

// --- IPv6 -------------------------------------------------------------------------------------

// Reads the dotted IPv4 tail of an IPv6 address into pieces `index` and `index + 1`.
bool parse_ipv6_ipv4_tail(std::string_view s, std::size_t& p, Ipv6Address& address,
                          std::size_t& index) {
  if (index > 6) return false;
  int numbers_seen = 0;
  while (p < s.size()) {
    if (numbers_seen > 0) {
      if (s[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= s.size() || !is_ascii_digit(s[p])) return false;
    int piece = -1;
    while (p < s.size() && is_ascii_digit(s[p])) {
      const int number = s[p] - '0';
      if (piece == 0) return false;  // no leading zeros
      piece = piece < 0 ? number : piece * 10 + number;
      if (piece > 255) return false;
      ++p;
    }
    address[index] = static_cast<std::uint16_t>(address[index] * 0x100 + piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++index;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view s) {
  Ipv6Address address{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  if (p < s.size() && s[p] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    p = 2;
    compress = ++index;
  }
  while (p < s.size()) {
    if (index == 8) return std::nullopt;
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < s.size() && hex_digit(s[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(s[p]));
      ++p;
      ++length;
    }
    if (p < s.size() && s[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (!parse_ipv6_ipv4_tail(s, p, address, index)) return std::nullopt;
      break;
    }
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (p == s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    address[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(address[index], address[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const Ipv6Address& address) {
  // Compress the first longest run of two or more zero pieces.
  std::size_t compress = address.size();
  std::size_t best = 1;
  for (std::size_t i = 0; i < address.size();) {
    std::size_t j = i;
    while (j < address.size() && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  out.push_back('[');
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i == compress) {
      out.append(i == 0 ? "::" : ":");
      i += best - 1;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out.push_back(kHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// --- Domains ----------------------------------------------------------------------------------

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using IdnaPtr = std::unique_ptr<UIDNA, IdnaCloser>;

IdnaPtr open_uts46(bool strict) {
  std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE;
  if (strict) options |= UIDNA_USE_STD3_RULES;
  UErrorCode status = U_ZERO_ERROR;
  IdnaPtr idna(uidna_openUTS46(options, &status));
  if (U_FAILURE(status)) return nullptr;
  return idna;
}

// ICU instances are immutable once opened, so threads may share them.
const UIDNA* uts46(bool strict) {
  static const IdnaPtr lenient = open_uts46(false);
  static const IdnaPtr strict_idna = open_uts46(true);
  return strict ? strict_idna.get() : lenient.get();
}

// Errors that ICU always reports but that the URL Standard turns off when not strict
// (CheckHyphens and VerifyDnsLength are false).
constexpr std::uint32_t kLenientIgnored =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU before 76 carries the IDNA data of Unicode 15.0 or 15.1, while the URL Standard follows
// the current Unicode version. The code points below have changed status since; giving them
// their current mapping before ICU runs yields the current result, because every target is
// valid in the older data too. Code points assigned after ICU's data remain unknown to it.
constexpr char32_t kIgnored = 0xFFFFFFFF;

char32_t current_idna_mapping(char32_t cp) {
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp - 0x10A0 + 0x2D00;  // Georgian capitals
  switch (cp) {
    case 0x04C0:
      return 0x04CF;
    case 0x1E9E:
      return 0x00DF;
    case 0x2132:
      return 0x214E;
    case 0x2183:
      return 0x2184;
    case 0x2F868:
      return 0x36FC;
    case 0x2F874:
      return 0x5F53;
    case 0x2F91F:
      return 0x243AB;
    case 0x2F95F:
      return 0x7AEE;
    case 0x2F9BF:
      return 0x45D7;
    case 0x115F:
    case 0x1160:
    case 0x3164:
    case 0xFFA0:  // Hangul fillers
    case 0x17B4:
    case 0x17B5:
    case 0x180E:
      return kIgnored;
    default:
      break;
  }
  if ((cp >= 0x206A && cp <= 0x206F) || (cp >= 0x1D173 && cp <= 0x1D17A)) return kIgnored;
  return cp;
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t cp = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

std::string adapt_to_current_unicode(std::string_view domain) {
#if U_ICU_VERSION_MAJOR_NUM < 76
  std::string adapted;
  adapted.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size();) {
    const char32_t cp = current_idna_mapping(next_code_point(domain, i));
    if (cp != kIgnored) append_utf8(adapted, cp);
  }
  return adapted;
#else
  return std::string(domain);
#endif
}

std::optional<std::string> uts46_to_ascii(std::string_view domain, bool strict) {
  const UIDNA* idna = uts46(strict);
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  const std::string input = adapt_to_current_unicode(domain);
  std::string result(input.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info{};
    info.size = static_cast<std::int16_t>(sizeof(UIDNAInfo));
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        idna, input.data(), static_cast<std::int32_t>(input.size()), result.data(),
        static_cast<std::int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    const std::uint32_t errors = info.errors & (strict ? ~0U : ~kLenientIgnored);
    if (errors != 0) return std::nullopt;
    result.resize(static_cast<std::size_t>(length));
    return result;
  }
  return std::nullopt;
}

// Appends a domain lower-cased, in one pass; returns the table bits of its bytes. When they
// include kForbiddenDomain or kNotPlain nothing is appended.
unsigned append_lowered(std::string& out, std::string_view domain) {
  const std::size_t start = out.size();
  out.resize(start + domain.size());
  char* dest = out.data() + start;
  unsigned bits = 0;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto byte = static_cast<unsigned char>(domain[i]);
    bits |= kBytes.forbidden[byte];
    dest[i] = kBytes.lower[byte];
  }
  if ((bits & (kForbiddenDomain | kNotPlain)) != 0) out.resize(start);
  return bits;
}

// Appends an ASCII domain lower-cased; fails on an empty domain or a forbidden code point.
bool append_ascii_domain(std::string& out, std::string_view domain) {
  return !domain.empty() && (append_lowered(out, domain) & kForbiddenDomain) == 0;
}

// Turns the domain just appended at `start` into an IPv4 address when it ends in a number.
bool finish_domain(std::string& out, std::size_t start, HostType& type) {
  const std::string_view domain = std::string_view(out).substr(start);
  if (!ends_in_a_number(domain)) {
    type = HostType::Domain;
    return true;
  }
  const auto address = parse_ipv4(domain);
  out.resize(start);
  if (!address) return false;
  append_ipv4(out, *address);
  type = HostType::IPv4;
  return true;
}

bool append_domain(std::string& out, std::string_view input, HostType& type) {
  const std::size_t start = out.size();
  // Most domains are plain ASCII without escapes: lower-casing them is all there is to do.
  const unsigned bits = input.empty() ? kForbiddenDomain : append_lowered(out, input);
  if ((bits & kNotPlain) == 0) {
    if ((bits & kForbiddenDomain) != 0) return false;
  } else {
    std::string decoded = base::percent_decode(input);
    if (!base::is_valid_utf8(decoded)) decoded = base::utf8_lossy(decoded);
    const auto ascii = domain_to_ascii(decoded);
    if (!ascii) return false;
    out.append(*ascii);
  }
  return finish_domain(out, start, type);
}

bool append_opaque_host(std::string& out, std::string_view input, HostType& type) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_byte)) return false;
  append_percent_encoded(out, input, EncodeSet::C0Control);
  type = input.empty() ? HostType::Empty : HostType::Opaque;
  return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string owned;
  if (!base::is_valid_utf8(domain)) {
    owned = base::utf8_lossy(domain);
    domain = owned;
  }
  if (be_strict) return uts46_to_ascii(domain, true);
  // ASCII domains are only lower-cased, Punycode labels included: the URL Standard's
  // conformance data keeps labels such as "xn--a" or "xn--" whose decoding fails UTS #46.
  std::string result;
  if (is_ascii(domain)) {
    if (!append_ascii_domain(result, domain)) return std::nullopt;
    return result;
  }
  auto mapped = uts46_to_ascii(domain, false);
  if (!mapped || !append_ascii_domain(result, *mapped)) return std::nullopt;
  return result;
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  Host host;
  if (!detail::append_host(host.serialized, input, is_opaque, host.type)) return std::nullopt;
  return host;
}

namespace detail {

bool append_host(std::string& out, std::string_view input, bool is_opaque, HostType& type) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    append_ipv6(out, *address);
    type = HostType::IPv6;
    return true;
  }
  if (is_opaque) return append_opaque_host(out, input, type);
  return append_domain(out, input, type);
}

}  // namespace detail
}  // namespace quorvin::url
