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

// A connection to the session bus that its user borrows, or why there is none.
using SessionBus = std::expected<GDBusConnection*, std::string>;

}  // namespace quorvin::shell
