#pragma once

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

// True when `byte` is in `set`.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `input` to `out`, writing each byte in `set` as "%XX" (upper-case hex). With
// `space_as_plus`, a space becomes '+' instead (form encoding).
void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set,
                            bool space_as_plus = false);

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);

}  // namespace quorvin::url
