#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/runtime/cancel.hpp"

namespace quorvin::shell {

// The outcome of a launch: nothing, or why the desktop could not open the address (its error,
// without the address).
using OpenDone = std::function<void(std::expected<void, std::string>)>;

// Opens `uri` with the desktop's default handler for it (the default browser for an https
// address), naming no program. Returns at once; the launch completes on the main context, where
// `done` (when given) learns its outcome, exactly once. A launch cancelled through `cancel` (the
// window's, for a launch made for a window) reports an error. Why a launch failed goes to the
// journal too ("browser launch"), unless it was cancelled. Call on the main thread.
void open_with_default_handler(const std::string& uri, OpenDone done = {},
                               const CancelToken& cancel = {});

}  // namespace quorvin::shell
