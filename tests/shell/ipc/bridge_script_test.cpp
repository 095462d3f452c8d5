#include "shell/ipc/bridge_script.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvin::shell {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

std::optional<std::string> open_message(std::string_view message, std::string_view secret) {
  std::string repaired;
  const auto call = shell::open_message(message, secret, repaired);
  return call ? std::optional<std::string>(*call) : std::nullopt;
}

TEST(OpenMessage, RefusesWhatDoesNotStartWithTheSecret) {
  std::string last_differs = kSecret;
  last_differs.back() = 'e';
  for (const std::string& message :
       {std::string(), std::string(R"({"command":"x"})"), kSecret.substr(0, 31),
        last_differs + "{}", "X" + kSecret.substr(1) + "{}", " " + kSecret + "{}",
        std::string(32, '\0') + "{}"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(open_message(message, kSecret), std::nullopt);
  }
  // A bridge without a secret of the full length opens nothing, not even the empty message.
  EXPECT_EQ(open_message("{}", ""), std::nullopt);
  EXPECT_EQ(open_message(kSecret + "{}", kSecret), "{}");
  EXPECT_EQ(open_message(kSecret, kSecret), "");
}

// JSON.stringify writes a lone surrogate as a \u escape, which a strict reader refuses.
TEST(OpenMessage, ReplacesLoneSurrogateEscapes) {
  struct Case {
    const char* given;
    const char* opened;
  };
  const Case cases[] = {
      {R"(["\ud800"])", R"(["\ufffd"])"},
      {R"(["\udfff","a\uDBFFb"])", R"(["\ufffd","a\ufffdb"])"},
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},  // a pair stays
      {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},  // an escaped backslash, then text
      {R"(["\\\ud800"])", R"(["\\\ufffd"])"},
      {R"(["\u00e9\n\"\ud7ff\ue000"])", R"(["\u00e9\n\"\ud7ff\ue000"])"},
      {R"(["\ud80"])", R"(["\ud80"])"},  // too short to be one: left to the reader to refuse
      {"\"\\", "\"\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto opened = open_message(kSecret + c.given, kSecret);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.opened);
  }
  const auto opened =
      open_message(kSecret + R"({"command":"\ud800","args":{"\udfff":1}})", kSecret);
  ASSERT_TRUE(opened);
  EXPECT_EQ(nlohmann::json::parse(*opened),
            (nlohmann::json{{"command", "\xef\xbf\xbd"}, {"args", {{"\xef\xbf\xbd", 1}}}}));
}

}  // namespace
}  // namespace quorvin::shell
