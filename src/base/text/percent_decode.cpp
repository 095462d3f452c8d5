/*
 * Decodes in a single pass from left to right, so "%2541" becomes "%41" and is not decoded again.
 */
#include "base/text/percent_decode.hpp"

#include "base/text/hex.hpp"

namespace quorvin::base {

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Two bytes must follow, so "%4" at the end stays.
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_digit(input[i + 1]);
      const int low = hex_digit(input[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

}  // namespace quorvin::base
