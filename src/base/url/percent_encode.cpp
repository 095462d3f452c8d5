#include "base/url/percent_encode.hpp"

#include <array>
#include <cstdint>

namespace quorvin::url {
namespace {

// One bit per set; a byte's entry has the bit of every set that contains it.
constexpr unsigned bit(EncodeSet set) {
  return 1U << static_cast<unsigned>(set);
}

constexpr unsigned from(EncodeSet set) {
  // The sets nest: every set from `set` onwards in the chain below (and Fragment, which only
  // extends C0Control) contains what `set` contains.
  unsigned mask = 0;
  switch (set) {
    case EncodeSet::C0Control:
      mask |= bit(EncodeSet::C0Control) | bit(EncodeSet::Fragment);
      [[fallthrough]];
    case EncodeSet::Query:
      mask |= bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery);
      [[fallthrough]];
    case EncodeSet::Path:
      mask |= bit(EncodeSet::Path);
      [[fallthrough]];
    case EncodeSet::Userinfo:
      mask |= bit(EncodeSet::Userinfo);
      [[fallthrough]];
    case EncodeSet::Component:
      mask |= bit(EncodeSet::Component);
      [[fallthrough]];
    case EncodeSet::FormUrlencoded:
      mask |= bit(EncodeSet::FormUrlencoded);
      break;
    case EncodeSet::Fragment:
    case EncodeSet::SpecialQuery:
      break;
  }
  return mask;
}

constexpr std::array<std::uint8_t, 256> build_table() {
  std::array<std::uint8_t, 256> table{};
  auto add_byte = [&](unsigned char byte, unsigned mask) {
    table[byte] = static_cast<std::uint8_t>(table[byte] | mask);
  };
  auto add = [&](std::string_view bytes, unsigned mask) {
    for (char c : bytes) add_byte(static_cast<unsigned char>(c), mask);
  };
  for (unsigned b = 0; b < 256; ++b) {
    if (b < 0x20 || b > 0x7E) add_byte(static_cast<unsigned char>(b), from(EncodeSet::C0Control));
  }
  add(" \"<>", bit(EncodeSet::Fragment) | from(EncodeSet::Query));
  add("`", bit(EncodeSet::Fragment) | from(EncodeSet::Path));
  add("#", from(EncodeSet::Query));
  add("'", bit(EncodeSet::SpecialQuery) | bit(EncodeSet::FormUrlencoded));
  add("?{}^", from(EncodeSet::Path));
  add("/:;=@[\\]|", from(EncodeSet::Userinfo));
  add("$%&+,", from(EncodeSet::Component));
  add("!()~", from(EncodeSet::FormUrlencoded));
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = build_table();
constexpr std::string_view kHex = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  return (kTable[byte] & bit(set)) != 0;
}

void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set,
                            bool space_as_plus) {
  const unsigned mask = bit(set);
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    if ((kTable[byte] & mask) == 0) continue;
    out.append(input, run, i - run);
    run = i + 1;
    if (space_as_plus && byte == ' ') {
      out.push_back('+');
    } else {
      const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escaped, 3);
    }
  }
  out.append(input, run, input.size() - run);
}

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(input.size());
  append_percent_encoded(out, input, set, space_as_plus);
  return out;
}

}  // namespace quorvin::url
