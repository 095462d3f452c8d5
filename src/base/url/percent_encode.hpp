#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin::url {

// The URL Standard's percent-encode sets. Each set also encodes every byte of a non-ASCII code
// point, so encoding works byte by byte on UTF-8.
enum class EncodeSet {
  C0Control,       // C0 controls and everything above U+007E
  Fragment,        // C0Control + space " < > `
  Query,           // C0Control + space " # < >
  SpecialQuery,    // Query + '
  Path,            // Query + ? ` { } ^
  Userinfo,        // Path + / : ; = @ [ \ ] |
  Component,       // Userinfo + $ % & + ,
  FormUrlencoded,  // Component + ! ' ( ) ~
};

namespace detail {

// One bit per set; a byte's entry has the bit of every set that contains it.
constexpr unsigned encode_bit(EncodeSet set) {
  return 1U << static_cast<unsigned>(set);
}

constexpr unsigned encode_chain(EncodeSet set) {
  // The sets nest: every set from `set` onwards in the chain below (and Fragment, which only
  // extends C0Control) contains what `set` contains.
  unsigned mask = 0;
  switch (set) {
    case EncodeSet::C0Control:
      mask |= encode_bit(EncodeSet::C0Control) | encode_bit(EncodeSet::Fragment);
      [[fallthrough]];
    case EncodeSet::Query:
      mask |= encode_bit(EncodeSet::Query) | encode_bit(EncodeSet::SpecialQuery);
      [[fallthrough]];
    case EncodeSet::Path:
      mask |= encode_bit(EncodeSet::Path);
      [[fallthrough]];
    case EncodeSet::Userinfo:
      mask |= encode_bit(EncodeSet::Userinfo);
      [[fallthrough]];
    case EncodeSet::Component:
      mask |= encode_bit(EncodeSet::Component);
      [[fallthrough]];
    case EncodeSet::FormUrlencoded:
      mask |= encode_bit(EncodeSet::FormUrlencoded);
      break;
    case EncodeSet::Fragment:
    case EncodeSet::SpecialQuery:
      break;
  }
  return mask;
}

constexpr std::array<std::uint8_t, 256> build_encode_table() {
  std::array<std::uint8_t, 256> table{};
  auto add_byte = [&](unsigned char byte, unsigned mask) {
    table[byte] = static_cast<std::uint8_t>(table[byte] | mask);
  };
  auto add = [&](std::string_view bytes, unsigned mask) {
    for (char c : bytes) add_byte(static_cast<unsigned char>(c), mask);
  };
  for (unsigned b = 0; b < 256; ++b) {
    if (b < 0x20 || b > 0x7E)
      add_byte(static_cast<unsigned char>(b), encode_chain(EncodeSet::C0Control));
  }
  add(" \"<>", encode_bit(EncodeSet::Fragment) | encode_chain(EncodeSet::Query));
  add("`", encode_bit(EncodeSet::Fragment) | encode_chain(EncodeSet::Path));
  add("#", encode_chain(EncodeSet::Query));
  add("'", encode_bit(EncodeSet::SpecialQuery) | encode_bit(EncodeSet::FormUrlencoded));
  add("?{}^", encode_chain(EncodeSet::Path));
  add("/:;=@[\\]|", encode_chain(EncodeSet::Userinfo));
  add("$%&+,", encode_chain(EncodeSet::Component));
  add("!()~", encode_chain(EncodeSet::FormUrlencoded));
  return table;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = build_encode_table();

// Appends "%XX" for `byte`.
void append_escape(std::string& out, unsigned char byte);

}  // namespace detail

// True when `byte` is in `set`.
inline bool in_encode_set(unsigned char byte, EncodeSet set) {
  return (detail::kEncodeTable[byte] & detail::encode_bit(set)) != 0;
}

// Appends `input` to `out`, writing each byte in `set` as "%XX" (upper-case hex). With
// `space_as_plus`, a space becomes '+' instead (form encoding).
void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set,
                            bool space_as_plus = false);

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);

}  // namespace quorvin::url
