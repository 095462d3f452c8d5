#pragma once

// Signed self-updates: the configuration check, the update task that checks the manifest at
// start and every 15 minutes, the download with its limits and the staging of a verified update.

#include <string>
#include <string_view>

#include "desktop_updates/download.hpp"
#include "desktop_updates/rules.hpp"
#include "desktop_updates/staged_update.hpp"
#include "shell/core/app.hpp"

namespace quorvin::desktop_updates {

inline constexpr std::string_view kUnsafeConfiguration =
    "[update] unsafe desktop update configuration";
inline constexpr std::string_view kInitializationFailed =
    "[update] desktop updater initialization failed";
inline constexpr std::string_view kUpdateUnavailable = "[update] signed desktop update unavailable";

// Starts the updater when its configuration is complete and safe and the process runs from an
// application image; otherwise it stays off for this run. Called once, from the set-up step.
void register_updates(shell::AppHandle app, UpdaterSettings settings = {});

}  // namespace quorvin::desktop_updates
