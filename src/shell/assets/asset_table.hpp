#pragma once

// The embedded files the product hands to the window shell, which the asset scheme serves.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::shell {

// How an embedded file's bytes are stored.
enum class AssetEncoding {
  Brotli,
  // As they are: the build keeps a file uncompressed when Brotli would save less than a page,
  // since decoding it at every start touches Brotli's 120 KiB dictionary and makes a decoder.
  Identity,
};

// One embedded file: its key ("/index.html") and its stored bytes.
struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> bytes;
  AssetEncoding encoding = AssetEncoding::Brotli;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // Hash sources ("'sha256-…'") added to script-src of every HTML page served.
  std::vector<std::string> script_hashes;
  // Per HTML page key: hash sources of its inline scripts and inline styles.
  struct InlineHashes {
    std::vector<std::string> scripts;
    std::vector<std::string> styles;
  };
  std::map<std::string, InlineHashes, std::less<>> inline_hashes;

  const AssetEntry* find(std::string_view key) const {
    for (const auto& entry : entries) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }
};

}  // namespace quorvin::shell
