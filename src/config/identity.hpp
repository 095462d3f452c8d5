#pragma once

// Who the product is: its name, version and identifiers. Only constants, so that the launcher,
// which links GIO alone, reads them without the shell's headers.

#include <string_view>

#ifndef QUORVIN_VERSION
#error "the build passes QUORVIN_VERSION, the project's version"
#endif

namespace quorvin::config {

inline constexpr std::string_view kProductName = "Quorvin";
// The project's version, written once, in the top-level CMakeLists.txt.
inline constexpr std::string_view kVersion = QUORVIN_VERSION;
inline constexpr std::string_view kIdentifier = "cz.quorvin.app";
inline constexpr std::string_view kPackageName = "quorvin-shell";

}  // namespace quorvin::config
