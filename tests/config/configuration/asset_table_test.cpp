/*
 * Compares what build_context() carries with the source tree: startup files, the script hash, the
 * policy served with the start page, and the window icons. The expected values are worked out
 * afresh at run time, by reading files under QUORVIN_SOURCE_DIR, hashing them with libsodium and
 * scaling the PNG with GdkPixbuf. Built-in data that no longer matches its source therefore fails
 * here.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "shell/assets/asset_resolver.hpp"

namespace quorvin::config {
namespace {

// Binary mode keeps the bytes exact. A file that cannot be opened is reported without stopping the
// test, and the result is then an empty string.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(QUORVIN_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_TRUE(in) << relative;
  return bytes.str();
}

// Builds a policy source expression, whose single quotes are part of the syntax. The encoded
// length includes the terminating NUL, so the buffer can be read as a C string.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

TEST(AssetTable, HoldsEachStartupFileOnItsOwn) {
  const auto assets = build_context().assets;
  std::vector<std::string> keys;
  for (const auto& entry : assets.entries) {
    keys.emplace_back(entry.key);
    // Entries are read through asset_bytes(), which can fail, so the result is checked before it
    // is dereferenced.
    const auto bytes = shell::asset_bytes(entry);
    ASSERT_TRUE(bytes) << entry.key;
    // The keys start with a slash, so "startup" plus "/index.html" already forms the path.
    EXPECT_EQ(*bytes, read_source("startup" + std::string(entry.key))) << entry.key;
  }
  // The comparison covers order as well as content: a new, missing or moved startup file needs a
  // change here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/index.html", "/startup.js", "/startup.css", "/quor.svg"}));
}

TEST(AssetTable, ScriptHashIsTheHashOfStartupJs) {
  const auto assets = build_context().assets;
  ASSERT_EQ(assets.script_hashes.size(), 1u);
  EXPECT_EQ(assets.script_hashes[0], hash_source(read_source("startup/startup.js")));
  // A SHA-256 digest has 32 bytes, which take 44 base64 characters; "'sha256-" adds 8 and the
  // closing quote 1.
  EXPECT_EQ(assets.script_hashes[0].size(), 53u);
  ASSERT_EQ(assets.inline_hashes.size(), 1u);
  // at() throws if the page has no entry, so the page must be listed even though it has no inline
  // scripts or styles.
  const auto& index = assets.inline_hashes.at("/index.html");
  EXPECT_TRUE(index.scripts.empty());
  EXPECT_TRUE(index.styles.empty());
}

TEST(AssetTable, StartupPageIsServedWithTheScriptHashInItsPolicy) {
  const auto assets = build_context().assets;
  const auto page = shell::serve_asset(assets, production_policy(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, read_source("startup/index.html"));
  EXPECT_EQ(page->content_type, "text/html");
  std::string expected(production_policy());
  const std::string self = "script-src 'self'";
  // The hash goes directly after 'self' in script-src, separated by a space; the rest of the
  // policy must stay untouched.
  expected.insert(expected.find(self) + self.size(), " " + assets.script_hashes[0]);
  EXPECT_EQ(page->content_security_policy, expected);
}

// Each size is the PNG scaled as GTK would scale it at run time, byte for byte, rows top to bottom.
TEST(WindowIcons, AreTheApplicationIconScaledToEachWindowSize) {
  const auto icons = build_context().window_icons;
  ASSERT_EQ(icons.size(), 4u);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) png = gdk_pixbuf_new_from_file(QUORVIN_SOURCE_DIR "/icons/icon.png", &error);
  ASSERT_NE(png, nullptr) << error->message;
  // The stored icons have four bytes a pixel, so the comparison below only works if the PNG has an
  // alpha channel as well.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  // The icons are matched by index, so this order must be the order of window_icons.
  const int sizes[] = {48, 64, 128, 256};
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const auto& icon = icons[i];
    const int size = sizes[i];
    ASSERT_EQ(icon.width, size);
    ASSERT_EQ(icon.height, size);
    const auto row_bytes = static_cast<std::size_t>(size) * 4;
    ASSERT_EQ(icon.rgba.size(), row_bytes * size);
    g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(png, size, size, GDK_INTERP_BILINEAR);
    // GdkPixbuf may pad its rows, while the stored icon packs them tightly. Rows are therefore
    // compared one at a time, stepping by stride on one side and by row_bytes on the other.
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(scaled));
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled);
    for (std::size_t row = 0; row < static_cast<std::size_t>(size); ++row) {
      ASSERT_TRUE(std::equal(pixels + row * stride, pixels + row * stride + row_bytes,
                             icon.rgba.begin() + static_cast<std::ptrdiff_t>(row * row_bytes)))
          << size << " pixels, row " << row;
    }
  }
  // The logo's centre dot is opaque #7c7cf0; the corner is transparent.
  const auto& largest = icons.back();
  // Row 128, column 128 of a 256-pixel-wide image: pixel 32,896, at byte 131,584.
  const auto centre = largest.rgba.subspan((128 * 256 + 128) * 4, 4);
  EXPECT_EQ(std::vector<unsigned char>(centre.begin(), centre.end()),
            (std::vector<unsigned char>{0x7c, 0x7c, 0xf0, 0xff}));
  // Byte 3 is the alpha of the top left pixel.
  EXPECT_EQ(largest.rgba[3], 0);
}

}  // namespace
}  // namespace quorvin::config
