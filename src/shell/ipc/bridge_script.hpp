#pragma once

// The two scripts of the command bridge, injected at document start into every top-level
// document of a window (never into nested frames):
//
// - the page script, in the page's own (main) world, defines the page interface with
//   invoke(command, args) and talks to the bridge script through DOM events on window whose
//   names carry the window's secret and whose detail is a string;
// - the bridge script, in an isolated script world, is the only code that can see the message
//   handler; it forwards each call once to the native side and each answer back.
//
// Page scripts cannot read the secret: it appears only in the outer scope of the page script,
// whose function is never handed out, and every built-in the page script uses is taken before
// the page's first own script runs.

#include <string>
#include <string_view>

namespace quorvin::shell {

inline constexpr std::string_view kBridgeHandler = "ipc";

// The names the product gives the bridge: the page's global and the isolated world.
struct BridgeNames {
  std::string global;
  std::string world;
};

// The names of the two events, made from the world's name and the window's secret.
struct BridgeEvents {
  std::string global;
  std::string call;
  std::string answer;
};
BridgeEvents bridge_events(const BridgeNames& names, std::string_view secret);

std::string page_script(const BridgeEvents& events);
std::string bridge_script(const BridgeEvents& events);

}  // namespace quorvin::shell
