#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "shell/core/app.hpp"

namespace quorvin {

// Runs once when the event loop is ready: registers the subsystems, then opens the main window on
// the startup page.
std::expected<void, std::string> setup(shell::AppHandle app);

// A second process was started: bring the main window forward, with the activation token of the
// second process's launch when it had one, or, while an update is being installed at exit, keep
// the start for after it.
void on_second_instance(shell::AppHandle app, const std::vector<std::string>& argv,
                        const std::string& cwd, const std::string& activation_token);

}  // namespace quorvin
