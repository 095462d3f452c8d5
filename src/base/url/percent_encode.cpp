/*
 * Appends input to a string, replacing the bytes whose kEncodeTable entry has the chosen set's bit
 * and copying the stretches between them whole.
 */
#include "base/url/percent_encode.hpp"

namespace quorvin::url {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

}  // namespace

namespace detail {

void append_escape(std::string& out, unsigned char byte) {
  // High nibble first: 0x2F gives kHex[2] and kHex[15], so "%2F".
  const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escaped, 3);
}

}  // namespace detail

void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set,
                            bool space_as_plus) {
  const unsigned mask = detail::encode_bit(set);
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    if ((detail::kEncodeTable[byte] & mask) == 0) continue;
    out.append(input, run, i - run);
    run = i + 1;
    // Reached only for bytes in the set: under C0Control a space stays a space even with
    // space_as_plus.
    if (space_as_plus && byte == ' ') {
      out.push_back('+');
    } else {
      detail::append_escape(out, byte);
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
