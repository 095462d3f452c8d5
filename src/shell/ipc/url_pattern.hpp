#pragma once

// A pattern over page addresses, made once from a URL text: the scheme, credentials, host and
// port must equal the text's; a path that is absent, empty or "/" matches every path, and a query
// or fragment that is absent or empty matches every query or fragment. Components that the text
// does give must match exactly.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.hpp"

namespace quorvin::shell {

class UrlPattern {
 public:
  // Fails when `text` is not a URL with a host.
  static std::expected<UrlPattern, std::string> compile(std::string_view text);

  bool matches(const url::Url& page) const;
  // The text the pattern was made from.
  const std::string& text() const { return text_; }

  friend bool operator==(const UrlPattern& a, const UrlPattern& b) { return a.text_ == b.text_; }

 private:
  UrlPattern() = default;

  std::string text_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  // nullopt: any value.
  std::optional<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace quorvin::shell
