/*
 * Splits a URL text into components once, then compares a page's components with them, where an
 * optional one left unset is skipped.
 */
#include "shell/ipc/url_pattern.hpp"

namespace quorvin::shell {

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  const auto url = url::parse(text);
  if (!url || !url->has_host()) {
    return std::unexpected("not a URL pattern with a host: " + std::string(text));
  }
  UrlPattern pattern;
  // Equality compares this text alone, so two spellings of one URL give unequal patterns.
  pattern.text_ = std::string(text);
  pattern.scheme_ = std::string(url->scheme());
  pattern.username_ = std::string(url->username());
  pattern.password_ = std::string(url->password());
  pattern.host_ = std::string(url->host());
  pattern.port_ = url->port();
  if (const auto path = url->pathname(); !path.empty() && path != "/") {
    pattern.path_ = std::string(path);
  }
  if (const auto query = url->query(); query && !query->empty())
    pattern.query_ = std::string(*query);
  if (const auto fragment = url->fragment(); fragment && !fragment->empty()) {
    pattern.fragment_ = std::string(*fragment);
  }
  return pattern;
}

bool UrlPattern::matches(const url::Url& page) const {
  // These have no wildcard: a pattern without a port matches only a page whose port is also
  // nullopt.
  if (page.scheme() != scheme_ || !page.has_host() || page.host() != host_ ||
      page.port() != port_ || page.username() != username_ || page.password() != password_) {
    return false;
  }
  // Whole-string comparison, not a prefix: "/app" rejects "/app/x".
  if (path_ && page.pathname() != *path_) return false;
  // A stored query is never empty, so a page without one fails here.
  if (query_ && page.query().value_or("") != *query_) return false;
  if (fragment_ && page.fragment().value_or("") != *fragment_) return false;
  return true;
}

}  // namespace quorvin::shell
