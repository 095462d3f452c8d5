#pragma once

#include "shell/core/app.hpp"
#include "shell/desktop/session_bus.hpp"

namespace quorvin::shell {

// The application's one connection to the session bus, which the shell's services (single
// instance, notifications, colour scheme) share: made by the first service that asks, kept as
// the application's managed state until the application ends, and closed by none of them. A bus
// that could not be reached stays unreached for the application. Main thread.
SessionBus application_session_bus(AppHandle app);

}  // namespace quorvin::shell
