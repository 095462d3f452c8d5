/*
 * Parses the address and compares its origin with the admitted list; the extension's send-request
 * callback repoints a request refused here.
 */
#include "shell/web_process/request_guard.hpp"

#include <algorithm>

#include "base/url/url.hpp"

namespace quorvin::shell {

bool top_level_request_admitted(std::string_view uri, std::span<const std::string> origins) {
  const auto url = url::parse(uri);
  if (!url) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return true;
  if (url->has_credentials()) return false;
  // Compared as exact text, so an entry with a trailing slash never matches, and an empty list
  // refuses every http(s) address.
  const std::string origin = url->origin().serialize();
  return std::ranges::find(origins, origin) != origins.end();
}

}  // namespace quorvin::shell
