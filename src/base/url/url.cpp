/*
 * Url's getters cut views out of href_ at the stored offsets, so a view lasts only as long as that
 * string is unchanged.
 */
#include "base/url/url.hpp"

namespace quorvin::url {

std::string_view Url::username() const {
  if (!has_host_) return {};
  return view(scheme_end_ + 3, username_end_);
}

std::string_view Url::password() const {
  if (username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  return view(username_end_ + 1, host_start_ - 1);
}

std::size_t Url::path_end() const {
  // The query precedes the fragment, so testing the fragment first would leave "?q" in the path of
  // "/a?q#f".
  if (query_start_ != kNone) return query_start_;
  if (fragment_start_ != kNone) return fragment_start_;
  return href_.size();
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  return view(query_start_ + 1, fragment_start_ != kNone ? fragment_start_ : href_.size());
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return view(fragment_start_ + 1, href_.size());
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  // "file" is special but has no default port.
  return scheme == "file" || default_port(scheme).has_value();
}

}  // namespace quorvin::url
