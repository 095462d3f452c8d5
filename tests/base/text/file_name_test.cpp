#include "base/text/file_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::base {
namespace {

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
      {std::string(300, 'a') + ".txt", std::string(255, 'a')},
      {std::string(254, 'a') + "\xc3\xa9", std::string(254, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_name(c.suggested), c.offered) << c.suggested;
  }
}

}  // namespace
}  // namespace quorvin::base
