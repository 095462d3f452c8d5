#pragma once

// From a message posted by the bridge's script to the dispatcher: the message's shape is checked
// first, then the call's permission, and only then are its arguments handed on.

#include <memory>
#include <string>
#include <string_view>

#include "shell/core/command.hpp"
#include "shell/ipc/permissions.hpp"

namespace quorvin::shell {

// Where a message came from.
struct CallSite {
  AppHandle app;
  std::shared_ptr<Window> window;
  Caller caller;
};

// The text for a message that does not have the bridge's shape. The bridge's own script never
// sends one.
inline constexpr std::string_view kMalformedCall = "Malformed command call";

// Handles one message: a JSON object {"command": name, "args": value}, where an "args" that is
// absent or not an object counts as an empty object, and no other member. `send` receives the one
// answer, now or later.
void route_message(std::string_view message, const AccessControl& access,
                   const CommandDispatcher& dispatcher, CallSite site, Responder::Send send);

// The answer as the bridge's script reads it: the JSON of the value, or "!" and the JSON of the
// error text. No JSON text starts with "!", and a reply without an object around the answer is
// read without building one.
std::string encode_answer(const CommandResult& result);

}  // namespace quorvin::shell
