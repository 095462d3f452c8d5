#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/core/context.hpp"

namespace quorvin {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

enum class ContextThreadError { CannotStart, ConstructionFailed };

// Runs `construct` on a new thread with an 8 MiB stack and waits for its result. The context
// carries the whole configuration, the embedded assets and the icon; building it off the main
// thread keeps it off the main thread's stack.
std::expected<shell::Context, ContextThreadError> build_on_context_thread(
    const std::function<shell::Context()>& construct);

}  // namespace quorvin
