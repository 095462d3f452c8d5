#pragma once

#include <expected>
#include <string>

#include <gio/gio.h>

#include "shell/core/gobject.hpp"

namespace quorvin::shell {

// A connection of its own to the session bus. Not GIO's shared one: closing it gives back what
// it owns, and losing the bus does not end the process.
std::expected<GObjectPtr<GDBusConnection>, std::string> connect_session_bus();

}  // namespace quorvin::shell
