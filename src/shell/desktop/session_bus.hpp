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

// A connection of its own to the session bus. Not GIO's shared one: closing it gives back what
// it owns, and losing the bus does not end the process.
std::expected<GObjectPtr<GDBusConnection>, std::string> connect_session_bus();

}  // namespace quorvin::shell
