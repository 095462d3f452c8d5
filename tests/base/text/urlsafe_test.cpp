#include "base/text/urlsafe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvin::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte value, including the high ones that a signed char or a locale could let through.
TEST(Urlsafe, AcceptsExactlyTheBase64UrlAlphabet) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(is_urlsafe_char(c), kAlphabet.find(c) != std::string_view::npos);
  }
}

TEST(Urlsafe, StringIsSafeWhenEveryByteIs) {
  EXPECT_TRUE(is_urlsafe(""));
  EXPECT_TRUE(is_urlsafe(kAlphabet));
  EXPECT_FALSE(is_urlsafe("abc="));
  EXPECT_FALSE(is_urlsafe("a\xC3\xA9"));
  EXPECT_FALSE(is_urlsafe(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace quorvin::base
