#pragma once

// The page script of the command bridge and the check of what it posts. The script is made per
// window and injected at document start into every top-level document (never into nested
// frames), in the page's own (main) world. It defines the page interface with
// invoke(command, args) and posts each call to the window's message handler with reply, whose
// name is random and which page scripts cannot list.
//
// Every message starts with the window's secret. Frames of any origin can post to a handler of
// the main world, so the secret is what keeps them out: it lives only in the outer scope of the
// page script, whose source no page script can read, and the native side refuses a message
// without it before looking at anything else. Each post has its own reply, so calls need no ids
// and no DOM events.

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::shell {

// The names the product gives the bridge: the page's global, and the prefix of the message
// handler's name.
struct BridgeNames {
  std::string global;
  std::string world;
};

// What one window's page script is made from.
struct BridgeChannel {
  std::string global;   // the page interface's name
  std::string handler;  // the message handler's name
  std::string secret;   // kSecretLength characters that open every message
};

// 128 bits, in hexadecimal.
inline constexpr std::size_t kSecretLength = 32;

std::string page_script(const BridgeChannel& channel);

// The call a message carries when it starts with `secret` (compared in constant time), with
// every lone UTF-16 surrogate that JSON.stringify wrote as an escape replaced by U+FFFD, so that
// a strict JSON reader takes it; nothing when the secret is not there. The call is a view into
// `message`, or into `repaired` when a surrogate was replaced.
std::optional<std::string_view> open_message(std::string_view message, std::string_view secret,
                                             std::string& repaired);

}  // namespace quorvin::shell
