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
  AssetFixture& add_raw(std::string_view key, std::string bytes);  // stored as given
  shell::AssetTable table() const;

 private:
  std::deque<std::string> keys_;
  std::deque<std::string> blobs_;
  std::vector<shell::AssetEntry> entries_;
};

}  // namespace quorvin::testing
