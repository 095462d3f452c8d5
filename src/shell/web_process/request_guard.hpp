#pragma once

// What the web process checks before a top-level frame's request is sent. The window's own
// navigation policy cannot do it there: the web view asks it about top-level and nested frames
// alike, and tells them apart only when the response has arrived.

#include <span>
#include <string>
#include <string_view>

namespace quorvin::shell {

// Where the web process extension lies, under the shell's private folder, and its file.
inline constexpr std::string_view kWebProcessExtensionFolder = "web-process";
inline constexpr std::string_view kWebProcessExtensionFile = "top-level-request-guard.so";
// The GVariant type of the extension's initialisation data: the admitted origins.
inline constexpr const char* kRequestGuardDataType = "as";
// What a refused request is pointed at instead: a scheme nothing serves, so the web process
// fails the load itself and nothing leaves it.
inline constexpr const char* kRefusedRequestUri = "refused-top-level-request:";

// Whether a top-level frame may send its request for `uri`: an http or https address without
// credentials whose origin ("https://host:port", as the URL Standard serialises it) is one of
// `origins`. Addresses of other schemes are not sent to any server (the asset scheme, data, blob)
// and are left to the window's policy; an address that does not parse is refused.
bool top_level_request_admitted(std::string_view uri, std::span<const std::string> origins);

}  // namespace quorvin::shell
