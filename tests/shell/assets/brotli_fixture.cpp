/*
 * Builds asset tables in memory for tests: add compresses the content and passes it to add_raw,
 * which stores key and bytes and records an entry that views them. table copies the entries but
 * not the strings, so the fixture must outlive the table.
 */
#include "brotli_fixture.hpp"

#include <brotli/encode.h>

#include <cstdint>

namespace quorvin::testing {

AssetFixture& AssetFixture::add(std::string_view key, std::string_view content) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  // Passed in as the buffer's capacity and set by the encoder to the compressed length, to which
  // the buffer is then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        content.size(), reinterpret_cast<const std::uint8_t*>(content.data()),
                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return add_raw(key, std::move(out));
}

AssetFixture& AssetFixture::add_raw(std::string_view key, std::string bytes,
                                    shell::AssetEncoding encoding) {
  // Deques keep the strings in place, so the entries' views stay valid.
  const auto& k = keys_.emplace_back(key);
  const auto& b = blobs_.emplace_back(std::move(bytes));
  entries_.push_back({k, {reinterpret_cast<const unsigned char*>(b.data()), b.size()}, encoding});
  return *this;
}

shell::AssetTable AssetFixture::table() const {
  shell::AssetTable table;
  table.entries = entries_;
  return table;
}

}  // namespace quorvin::testing
