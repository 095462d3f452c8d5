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
      {"bell\x07\x7f.txt", "bell.txt"},
      // C1 controls (U+0080, U+009F) and the bidirectional controls, which make a name read as
      // another ("report<RLO>fdp.exe" shows as "reportexe.pdf").
      {"a\xc2\x80"
       "b\xc2\x9f.txt",
       "ab.txt"},
      {"report\xe2\x80\xae"
       "fdp.exe",
       "reportfdp.exe"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8fx\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad.pdf",
       "x.pdf"},
      {"\xe2\x81\xa6y\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9.pdf", "y.pdf"},
      {"\xe2\x80\xaa.bashrc", "bashrc"},  // removed before the leading dot is
      // Neighbours of the removed ranges stay.
      {"\xc2\xa0\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5z.txt",
       "\xc2\xa0\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5z.txt"},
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
