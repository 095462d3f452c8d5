#pragma once

// Serving the embedded asset table, without a display: which entry answers a request path, with
// which content type, its bytes, and the content security policy of HTML pages.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets/asset_table.hpp"

namespace quorvin::shell {

struct ResolvedAsset {
  const AssetEntry* entry = nullptr;  // never null
  std::string_view content_type;
  bool html = false;
};

// Finds the entry that answers `request_path` (the path of a URL on the asset origin, still
// percent-encoded). Unknown names fall back to "name.html", "name/index.html", then the index
// page; nothing is found only when the table has no "/index.html".
std::optional<ResolvedAsset> resolve_asset(const AssetTable& assets, std::string_view request_path);

// The content type that follows from the extension of a file name.
std::string_view content_type_for(std::string_view name);

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data);

// An entry's bytes as they are served: decompressed, or copied when stored as they are.
std::expected<std::string, std::string> asset_bytes(const AssetEntry& entry);

// Adds sources to script-src and style-src of a policy, creating a missing directive from the
// sources of default-src. Every other directive is kept as it is.
std::string extend_policy(std::string_view policy, std::span<const std::string> script_sources,
                          std::span<const std::string> style_sources);

struct AssetResponse {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// The whole answer to a request: the resolved entry's bytes and, for an HTML page, `policy`
// extended with the table's script hashes and the page's inline hashes.
std::expected<AssetResponse, std::string> serve_asset(const AssetTable& assets,
                                                      std::string_view policy,
                                                      std::string_view request_path);

}  // namespace quorvin::shell
