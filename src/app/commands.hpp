#pragma once

// The command dispatcher: the commands the dashboard may call, with their arguments taken in
// the order of the command table.

#include "app/command_table.hpp"
#include "shell/core/command.hpp"

namespace quorvin {

// Runs the command named exactly as the call and answers the call with its result, or with the
// "invalid args" text of the first argument that cannot be taken. Returns false, leaving the call
// unanswered, when no command has that name.
bool dispatch_command(shell::CommandCall& call);

}  // namespace quorvin
