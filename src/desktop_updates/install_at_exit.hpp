#pragma once

// A staged update is installed when the user quits: the exit is held back, the bytes are read
// back and verified again, the application image is replaced (or left as it was), and then the
// application ends itself with status 0.

#include "shell/core/app.hpp"
#include "shell/core/run_event.hpp"

namespace quorvin::desktop_updates {

inline constexpr std::string_view kInstallIncomplete =
    "[update] desktop installation did not complete";

// Receives every run event, on the main thread.
void on_app_event(shell::AppHandle app, shell::RunEvent& event);

}  // namespace quorvin::desktop_updates
