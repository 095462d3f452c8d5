#pragma once

// WHATWG URL Standard parsing. A Url keeps its serialisation (href) in one string and the
// components as offsets into it, so a parsed URL holds one allocation at most. Parsing an ASCII
// URL without tabs, newlines or percent-escapes in its host allocates nothing else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/host.hpp"

namespace quorvin::url {

class Url;

namespace detail {
class Parser;
std::optional<Url> parse_canonical_https(std::string_view input);
}  // namespace detail

// An origin: a (scheme, host, port) tuple, or opaque. Opaque origins equal no origin, not even
// themselves.
class Origin {
 public:
  Origin() = default;  // opaque
  // A tuple origin; `port` is the effective port (the scheme's default when a URL has none).
  Origin(std::string scheme, std::string host, std::uint16_t port);

  bool is_opaque() const { return opaque_; }
  std::string_view scheme() const { return scheme_; }
  std::string_view host() const { return host_; }
  // The tuple's port with the scheme's default filled in; nullopt for an opaque origin.
  std::optional<std::uint16_t> port() const;
  // "https://example.com:8443", the default port left out; "null" when opaque.
  std::string serialize() const;

  friend bool operator==(const Origin& a, const Origin& b);

 private:
  bool opaque_ = true;
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
};

class Url {
 public:
  std::string_view href() const { return href_; }
  std::string_view scheme() const { return view(0, scheme_end_); }
  std::string_view username() const;
  std::string_view password() const;  // empty when absent
  bool has_credentials() const { return has_host_ && host_start_ > scheme_end_ + 3; }
  bool has_host() const { return has_host_; }
  std::string_view host() const { return view(host_start_, host_end_); }  // IPv6 in brackets
  HostType host_type() const { return host_type_; }
  std::optional<std::uint16_t> port() const { return port_; }  // null when absent or default
  bool has_opaque_path() const { return opaque_path_; }
  std::string_view pathname() const { return view(path_start_, path_end()); }
  std::optional<std::string_view> query() const;     // without '?'
  std::optional<std::string_view> fragment() const;  // without '#'
  bool is_special() const { return special_; }
  Origin origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class detail::Parser;
  friend std::optional<Url> detail::parse_canonical_https(std::string_view input);
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::string_view view(std::size_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::size_t path_end() const;

  std::string href_;
  // Layout: scheme ':' ["//" [username [':' password] '@'] host [':' port]] ["/."] path
  //         ['?' query] ['#' fragment]
  std::size_t scheme_end_ = 0;    // the ':' after the scheme
  std::size_t username_end_ = 0;  // ':' before the password, '@', or host_start_
  std::size_t host_start_ = 0;
  std::size_t host_end_ = 0;
  std::size_t authority_end_ = 0;  // after the port; where "/." or the path starts
  std::size_t path_start_ = 0;
  std::size_t query_start_ = kNone;     // the '?'
  std::size_t fragment_start_ = kNone;  // the '#'
  std::optional<std::uint16_t> port_;
  HostType host_type_ = HostType::Empty;
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool special_ = false;
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD) against an optional base URL.
// Returns nullopt when the URL Standard's basic URL parser returns failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for the special schemes: ftp, file, http, https, ws, wss.
bool is_special_scheme(std::string_view scheme);

}  // namespace quorvin::url
