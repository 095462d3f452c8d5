#pragma once

// The data that the build generates from startup/ and icons/icon.png (tools/embed).

#include <span>
#include <string_view>

#include "shell/core/context.hpp"

namespace quorvin::config::embedded {

// One entry per startup file, keyed "/name", each compressed with Brotli on its own.
std::span<const shell::AssetEntry> asset_entries();
// The hash source ("'sha256-…'") of the exact bytes of startup.js.
std::string_view script_hash();
// The application icon, 512 x 512 RGBA, rows top to bottom.
std::span<const unsigned char> icon_rgba();

inline constexpr int kIconSize = 512;

}  // namespace quorvin::config::embedded
