#pragma once

// Signed self-updates: the configuration check, the update task that checks the manifest at
// start and every 15 minutes, the download with its limits and the staging of a verified update.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_updates/rules.hpp"
#include "desktop_updates/staged_update.hpp"
#include "shell/core/app.hpp"
#include "shell/net/anonymous_file.hpp"
#include "shell/runtime/runtime.hpp"

namespace quorvin::desktop_updates {

inline constexpr std::string_view kUnsafeConfiguration =
    "[update] unsafe desktop update configuration";
inline constexpr std::string_view kInitializationFailed =
    "[update] desktop updater initialization failed";
inline constexpr std::string_view kUpdateUnavailable = "[update] signed desktop update unavailable";
inline constexpr std::string_view kTooLarge = "Desktop update exceeds size limit";

// The updater's timing and where it looks. The program uses the defaults; tests shorten them.
struct UpdaterSettings {
  std::string manifest_url;  // empty: the service origin's "/downloads/native-updates/latest.json"
  std::chrono::milliseconds check_interval = std::chrono::seconds(900);
  std::chrono::milliseconds check_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds download_timeout = std::chrono::seconds(240);
  std::size_t max_update_bytes = kMaxUpdateBytes;
};

// Starts the updater when its configuration is complete and safe and the process runs from an
// application image; otherwise it stays off for this run. Called once, from the set-up step.
void register_updates(shell::AppHandle app, UpdaterSettings settings = {});

// The update task's download: the artefact of `record` goes into a file without a name in memory,
// hashed on its way, and is verified before a byte of it reaches the disk; then it moves to a
// file without a name in the temporary folder (or stays in memory when that folder cannot take
// it) and comes back positioned at its start. `extra_ca_file` is a PEM
// certificate trusted besides the system roots (the local test service's).
std::expected<shell::AnonymousFile, std::string> download_verified(
    const UpdateRecord& record, const UpdaterSettings& settings,
    const std::optional<std::string>& extra_ca_file, const shell::CancelToken& cancel);

}  // namespace quorvin::desktop_updates
