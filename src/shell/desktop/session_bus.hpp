#pragma once

#include <expected>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
// A parsed introspection document.
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// A new connection of its own to the session bus. Not GIO's shared one: losing the bus does not
// end the process.
std::expected<GObjectPtr<GDBusConnection>, std::string> connect_session_bus();

// The shell's one connection to the session bus, which its services (single instance,
// notifications, colour scheme) share: made by the first call, kept open until the process
// ends, and never closed by a service. A bus that could not be reached then stays unreached.
std::expected<GDBusConnection*, std::string> shell_session_bus();

}  // namespace quorvin::shell
