#pragma once

// The command dispatcher: the five commands the dashboard may call, with their arguments taken
// in the order of the command table.

#include <array>
#include <string>
#include <string_view>

#include "shell/ipc/command.hpp"

namespace quorvin {

inline constexpr std::array<std::string_view, 5> kCommandNames = {
    "open_native_oauth",         "read_native_oauth_callback", "show_desktop_notification",
    "read_desktop_notification", "ack_desktop_notification",
};

// Runs the command named exactly as the call and answers the call with its result, or with the
// "invalid args" text of the first argument that cannot be taken. Returns false, leaving the call
// unanswered, when no command has that name.
bool dispatch_command(shell::CommandCall& call);

// The "invalid args" text for `key` of `command`.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

}  // namespace quorvin
