#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/percent_decode.hpp"
#include "base/text/utf8.hpp"

namespace quorvin::base {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string replaced(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

// Each maximal invalid subsequence becomes one U+FFFD, as the Encoding Standard decodes.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC0\xAF", replaced(2)},          // overlong lead bytes are never valid
      {"\xE0\x80\xAF", replaced(3)},      // overlong three-byte form
      {"\xED\xA0\x80", replaced(3)},      // surrogate
      {"\xF4\x90\x80\x80", replaced(4)},  // above U+10FFFF
      {"a\xE2\x82", "a" + replaced(1)},   // truncated at the end: one replacement
      {"\xE2\x82z", replaced(1) + "z"},   // truncated before ASCII
      {"\xF0\x9F\x98", replaced(1)},
      {"\x80\xBF", replaced(2)},  // lone continuation bytes
      {std::string_view("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    // Inside runs of ASCII, which are read in blocks: the sequence at every place of a block.
    for (std::size_t before = 0; before <= 16; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string input =
            std::string(before, 'a') + std::string(c.input) + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(input), c.input == c.expected) << before << " " << after;
      }
    }
  }
}

// Code points one at a time; an invalid sequence yields none and is stepped over as the lossy
// decoder replaces it.
TEST(Utf8, NextCodePointStepsOverSequences) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE0\x80\xAF\xE2\x82z";
  const std::optional<char32_t> expected[] = {U'a',          U'\u00E9',    U'\u20AC',
                                              U'\U0001F600', std::nullopt, std::nullopt,
                                              std::nullopt,  std::nullopt, U'z'};
  std::vector<std::optional<char32_t>> decoded;
  for (std::size_t pos = 0; pos < text.size();) decoded.push_back(next_code_point(text, pos));
  EXPECT_EQ(decoded, std::vector(std::begin(expected), std::end(expected)));
}

TEST(PercentDecode, DecodesOnlyTwoHexDigitEscapes) {
  EXPECT_EQ(percent_decode("%41%4a%4B"), "AJK");
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  EXPECT_EQ(percent_decode("%%41"), "%A");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xFF", 2));
}

}  // namespace
}  // namespace quorvin::base
