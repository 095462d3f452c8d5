#pragma once

// Which artefact URLs the updater fetches and whether its configuration lets it run.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quorvin::desktop_updates {

inline constexpr std::string_view kArtifactPathPrefix = "/downloads/native-updates/";
// An artefact of exactly this size is accepted, one byte more is refused.
inline constexpr std::size_t kMaxUpdateBytes = 268435456;

// True for a URL on the dashboard's origin (as allows_navigation decides) whose path is
// kArtifactPathPrefix followed by at least one character and no percent-escape, with neither a
// query nor a fragment, not even empty ones.
bool allows_artifact(std::string_view url);

enum class UpdaterConfig {
  Off,     // no section or no key: stay off silently
  Unsafe,  // a key but an unsafe mode: refuse and say so
  Enabled,
};

// The "updater" section (nullptr when absent): a `pubkey` string with a character other than white
// space, then `requireSignedVersion` exactly true and none of the dangerous* switches exactly true.
// Whether the process runs from an application image is the caller's to check afterwards.
UpdaterConfig check_updater_config(const nlohmann::json* section);

}  // namespace quorvin::desktop_updates
