#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/context.hpp"

namespace quorvin::testing {

// An asset table made from plain texts, compressed here the way the build compresses them.
class AssetFixture {
 public:
  AssetFixture& add(std::string_view key, std::string_view content);
  // Stored as given, marked as Brotli data (for corrupt entries) or as uncompressed.
  AssetFixture& add_raw(std::string_view key, std::string bytes,
                        shell::AssetEncoding encoding = shell::AssetEncoding::Brotli);
  shell::AssetTable table() const;

 private:
  std::deque<std::string> keys_;
  std::deque<std::string> blobs_;
  std::vector<shell::AssetEntry> entries_;
};

}  // namespace quorvin::testing
