#include "shell/ipc/page_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvin::shell {
namespace {

using nlohmann::json;

// Same value, same types all the way down (an unsigned 5 is not a signed 5, -0.0 is not 0).
std::string shown(const json& value) {
  return value.is_discarded() ? "discarded"
                              : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool same_types(const json& ours, const json& expected) {
  if (ours.type() != expected.type() || ours.size() != expected.size()) return false;
  if (!ours.is_structured()) return true;
  for (auto a = ours.begin(), b = expected.begin(); b != expected.end(); ++a, ++b) {
    if (!same_types(*a, *b)) return false;
  }
  return true;
}

::testing::AssertionResult same(const json& ours, const json& expected) {
  if (ours.is_discarded() != expected.is_discarded() || !same_types(ours, expected) ||
      shown(ours) != shown(expected)) {
    return ::testing::AssertionFailure()
           << shown(ours) << " (" << static_cast<int>(ours.type()) << ") but nlohmann reads "
           << shown(expected) << " (" << static_cast<int>(expected.type()) << ")";
  }
  return ::testing::AssertionSuccess();
}

void expect_read_alike(const std::string& text) {
  SCOPED_TRACE(testing::Message() << "text: " << shown(json(text)));
  EXPECT_TRUE(same(read_page_json(text), json::parse(text, nullptr, false)));
}

TEST(PageJson, ReadsEveryTextAsNlohmannDoes) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      // Shapes, a repeated key (the last one wins), white space.
      R"({"command":"show","args":{"a":[1,{"b":null}],"c":true,"d":false}})",
      R"({"a":1,"a":2})",
      R"({"a":{"b":[]},"c":[[1],[2,[3,{}]],{"d":[true,false,null]}]})",
      "[1 2]",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({1:2})",
      "[tru]",
      "[nulll]",
      "[1]]",
      "{]",
      "[}",
      " \t\r\n{ \"a\" : [ ] , \"b\" : { } }\n",
      "[]",
      "{}",
      "\"x\"",
      "null",
      // Numbers at the edges of each integer type, and doubles that need exact rounding.
      "0",
      "-0",
      "1",
      "-1",
      "2147483647",
      "2147483648",
      "-2147483649",
      "4294967296",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "0.1",
      "-0.0",
      "1e-400",
      "-1e-400",
      "5e-324",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
      "0.30000000000000004",
      "1E2",
      "1e+2",
      "1e400",
      "-1e400",
      "01",
      "1.",
      ".1",
      "+1",
      "-",
      "1e",
      "0x10",
      "NaN",
      "Infinity",
      // Strings: escapes, pairs of surrogates and lone ones, UTF-8 valid and not, controls.
      R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")",
      R"("\u0000")",
      R"("\ud800")",
      R"("\udc00x")",
      R"({"\udc00":1})",
      R"("\ud800\u0041")",
      R"("\x")",
      R"("\u12")",
      R"("\uZZZZ")",
      R"("\u0041\u07ff\u0800\uffff")",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xC3\"",
      "\"a\x01\"",
      "\"a\tb\"",
      "\"\x7F\"",
      // Byte order mark, NUL bytes, trailing content, cut texts.
      "\xEF\xBB\xBF{}",
      "{}\0"s,
      "{}\0x"s,
      "\"a\0b\""s,
      "{} {}",
      "{},",
      "[1,]",
      R"({"a":1,})",
      R"({"a"})",
      R"({"a":)",
      "[",
      "",
      " ",
      "tru",
      "nul",
  };
  for (const auto& text : texts) expect_read_alike(text);
}

// What ends a run of plain string content (a quote, an escape, a control character, a byte that
// is not UTF-8, which the UTF-8 check reads in blocks of eight) is tried at every place of a
// short string, and in a string as long as a large command's arguments.
TEST(PageJson, ReadsAlikeWhereverAStringsSpecialByteFalls) {
  for (const std::string special : {"\\\"", "\\n", "\\u00e9", "\x01", "\xC3\xA9", "\xFF", "\""}) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string body(length, 'x');
        body.insert(at, special);
        expect_read_alike("{\"args\":{\"data\":\"" + body + "\"}}");
        expect_read_alike(std::string(length, ' ') + "[\"" + body + "\"]");
      }
    }
  }
  std::string large(1 << 20, 'y');
  large[123457] = '\\';
  large[123458] = 'n';
  expect_read_alike("{\"command\":\"show\",\"args\":{\"data\":\"" + large + "\"}}");
}

TEST(PageJson, DeepNestingIsReadWithoutRecursion) {
  const std::size_t depth = 10000;
  expect_read_alike(std::string(depth, '[') + std::string(depth, ']'));
  expect_read_alike(std::string(depth, '[') + std::string(depth - 1, ']'));
}

}  // namespace
}  // namespace quorvin::shell
