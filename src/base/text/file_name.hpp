#pragma once

#include <string>
#include <string_view>

namespace quorvin::base {

// A file name a page suggests, made safe to offer in a save dialog: only its last path part,
// without control characters (C0, C1 and bidirectional), leading dots or surrounding spaces, at
// most 255 bytes (cut at a UTF-8 boundary, before a short extension, which stays). Nothing usable
// left gives `fallback`.
std::string safe_file_name(std::string_view suggested, std::string_view fallback = "download");

}  // namespace quorvin::base
