#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin::base {

// Decodes bytes as UTF-8 the way the Encoding Standard does ("UTF-8 decode without BOM"): every
// maximal invalid subsequence becomes U+FFFD. The result is always valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code point of the UTF-8 sequence at `pos`, which moves past it; nullopt where no valid
// sequence starts there, with `pos` moved past the maximal invalid subpart.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);

}  // namespace quorvin::base
