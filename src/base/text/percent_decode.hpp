#pragma once

#include <string>
#include <string_view>

namespace quorvin::base {

// Percent-decodes bytes: each "%XY" with two hex digits becomes the byte 0xXY; any other "%" is
// kept as it is. The result is bytes, not necessarily valid UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace quorvin::base
