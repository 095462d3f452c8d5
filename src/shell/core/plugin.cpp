/*
 * Gives services empty defaults for the hooks they may leave out.
 */
#include "shell/core/plugin.hpp"

#include "shell/core/app.hpp"

namespace quorvin::shell {

void Plugin::display_opened(AppHandle) {}

void Plugin::on_event(AppHandle, RunEvent&) {}

}  // namespace quorvin::shell
