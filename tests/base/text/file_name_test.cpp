#include "base/text/file_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::base {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Names a page may suggest for a download; what the save dialog offers for each.
TEST(SafeFileName, KeepsOnlyALastPathPartThatCannotEscapeOrHide) {
  const struct {
    std::string suggested;
    std::string offered;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"Report 2026 (final).pdf", "Report 2026 (final).pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\me\\evil.exe", "evil.exe"},
      {"dir/", "download"},
      {"..", "download"},
      {".hidden", "hidden"},
      {"  spaced  ", "spaced"},
      {"new\nline\t.desktop", "newline.desktop"},
      {"", "download"},
      {"\xff\xfe.txt", "\xef\xbf\xbd\xef\xbf\xbd.txt"},
      // Cut to 255 bytes, on a UTF-8 boundary, keeping a short extension.
      {std::string(300, 'a') + ".txt", std::string(251, 'a') + ".txt"},
      {repeat("\xc3\xa9", 150) + ".pdf", repeat("\xc3\xa9", 125) + ".pdf"},
      {repeat("\xe2\x82\xac", 100) + ".pdf", repeat("\xe2\x82\xac", 83) + ".pdf"},
      {std::string(254, 'a') + "\xc3\xa9", std::string(254, 'a')},
      {"a." + std::string(300, 'b'), "a." + std::string(253, 'b')},  // no extension that long
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_name(c.suggested), c.offered) << c.suggested;
  }
}

}  // namespace
}  // namespace quorvin::base
