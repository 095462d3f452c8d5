#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/core/context.hpp"
#include "shell/foundation/fault.hpp"

namespace quorvin {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

enum class ContextThreadError { CannotStart, ConstructionFailed };
// The cause is the exception's text, or the error of the thread's start.
using ContextThreadFault = shell::Fault<ContextThreadError>;

// Runs `construct` on a new thread and waits for its result. The thread's 8 MiB stack is set
// explicitly so that the room the construction has does not follow the process's stack limit,
// from which new threads otherwise take their size.
std::expected<shell::Context, ContextThreadFault> build_on_context_thread(
    const std::function<shell::Context()>& construct);

}  // namespace quorvin
