#include "shell/net/desktop_proxy.hpp"

#include <gio/gio.h>

#include <array>
#include <string_view>

namespace quorvin::shell {

std::optional<std::string> desktop_proxy(const std::string& url, const CancelToken& cancel) {
  g_autoptr(GError) error = nullptr;
  g_auto(GStrv) proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(),
                                                  cancel.cancellable(), &error);
  // The first is the one to use; the others are fallbacks for a client that tries in turn.
  if (!proxies || !proxies[0]) return std::nullopt;
  const std::string_view proxy = proxies[0];
  // GIO's "socks" leaves the version open: version 5, with the name resolved by the proxy.
  if (proxy.starts_with("socks://")) {
    return "socks5h://" + std::string(proxy.substr(std::string_view("socks://").size()));
  }
  constexpr std::array<std::string_view, 5> kCurlSchemes = {"http://", "https://", "socks4://",
                                                            "socks4a://", "socks5://"};
  for (const auto scheme : kCurlSchemes) {
    if (proxy.starts_with(scheme)) return std::string(proxy);
  }
  return std::nullopt;  // "direct://", or nothing libcurl speaks
}

}  // namespace quorvin::shell
