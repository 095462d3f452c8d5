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
// The application icon at the sizes a window shows (48, 64, 128 and 256 pixels), smallest first,
// scaled from icons/icon.png at build time.
std::span<const shell::Icon> window_icons();

}  // namespace quorvin::config::embedded
