#pragma once

// From a message posted by the bridge's script to the dispatcher: the message's shape is checked
// first, then the call's permission, and only then are its arguments handed on.

#include <memory>
#include <string>
#include <string_view>

#include "shell/core/command.hpp"
#include "shell/ipc/permissions.hpp"
#include "shell/runtime/cancel.hpp"

namespace quorvin::shell {

// Where a message came from: the application, the calling window's cancellation (cancelled once
// the window is gone) and the caller, whose window label finds the window through the application.
struct CallSite {
  WeakAppHandle app;
  CancelToken window;
  Caller caller;
};

// The text for a message that does not have the bridge's shape. The bridge's own script never
// sends one.
inline constexpr std::string_view kMalformedCall = "Malformed command call";

// Handles one message, unless the application or the calling window is gone (then `send` is
// dropped unanswered: nobody is left to read an answer). The message is a JSON object {"command":
// name, "args": value}, where an "args" that is absent or not an object counts as an empty object,
// and no other member. `send` receives the one answer, now or later.
void route_message(std::string_view message, const AccessControl& access,
                   const CommandDispatcher& dispatcher, CallSite site, Responder::Send send);

// The answer as the bridge's script reads it: the JSON of the value, or "!" and the JSON of the
// error text. No JSON text starts with "!", and a reply without an object around the answer is
// read without building one.
std::string encode_answer(const CommandResult& result);

}  // namespace quorvin::shell
