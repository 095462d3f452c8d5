#pragma once

// The proxy the desktop names for an address, as the web view's requests use it: GIO's default
// proxy resolver, which on GNOME follows its proxy settings (org.gnome.system.proxy).

#include <optional>
#include <string>

#include "shell/runtime/cancel.hpp"

namespace quorvin::shell {

// The proxy for `url` as libcurl takes it ("http://host:port", "socks5://host:port", ...), or
// none when the desktop names no proxy, a direct connection, or one that libcurl cannot speak
// (the request then goes as libcurl's own settings from the environment have it). Blocks while
// the resolver answers; cancelling `cancel` ends that wait.
std::optional<std::string> desktop_proxy(const std::string& url, const CancelToken& cancel);

}  // namespace quorvin::shell
