/*
 * Validates, repairs and decodes UTF-8 on top of one shared step, which measures the sequence at a
 * position. The public functions advance by the length of a valid sequence; on an invalid one,
 * utf8_lossy and next_code_point advance by the consumed count instead, which is at least 1, so a
 * loop over them ends. The position must lie inside the text, because the lead byte is read
 * without a check.
 */
#include "base/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvin::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `pos`, or 0 with `consumed` set to the length
// of the maximal subpart that must be replaced by one U+FFFD.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& consumed) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t needed = 0;
  // Bounds for the second byte only. Some leads narrow them: E0 and F0 to exclude overlong forms,
  // ED to exclude surrogates, F4 to stay within U+10FFFF.
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= needed; ++k) {
    if (pos + k >= s.size()) return 0;
    const std::uint8_t b = byte(pos + k);
    const std::uint8_t lo = k == 1 ? lower : 0x80;
    const std::uint8_t hi = k == 1 ? upper : 0xBF;
    if (b < lo || b > hi) return 0;
    // Counts only bytes that fitted: in E2 82 41 it ends at 2, so one U+FFFD replaces E2 82 and
    // the 41 is read afresh.
    consumed = k + 1;
  }
  return needed + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = valid_sequence(bytes, pos, consumed);
    if (length > 0) {
      out.append(bytes.substr(pos, length));
      pos += length;
    } else {
      out.append(kReplacement);
      pos += consumed;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII, the bulk of most texts, are checked eight bytes at a time.
    if (std::uint64_t word = 0; pos + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    std::size_t consumed = 0;
    const std::size_t length = valid_sequence(bytes, pos, consumed);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos) {
  std::size_t consumed = 0;
  const std::size_t length = valid_sequence(bytes, pos, consumed);
  if (length == 0) {
    pos += consumed;
    return std::nullopt;
  }
  const auto lead = static_cast<std::uint8_t>(bytes[pos]);
  // The mask drops the length marker from the lead byte. For E2 82 AC the length is 3, the mask
  // 0x0F and the start 2; the two following bytes add six bits each, giving U+20AC.
  char32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<std::uint8_t>(bytes[pos + k]) & 0x3Fu);
  }
  pos += length;
  return c;
}

}  // namespace quorvin::base
