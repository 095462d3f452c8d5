#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::url {

// The kind of a URL's host. A URL without a host (null host) also reports Empty; use
// Url::has_host() to tell the two apart.
enum class HostType { Domain, IPv4, IPv6, Opaque, Empty };

struct Host {
  std::string serialized;  // IPv6 in brackets, IPv4 dotted decimal, domains in ASCII
  HostType type = HostType::Empty;
};

// The URL Standard's host parser. `is_opaque` is true for hosts of non-special URLs. Input is
// UTF-8; invalid sequences count as U+FFFD.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

// The URL Standard's "domain to ASCII" (UTS #46 through ICU). `domain` is UTF-8 and is not
// percent-decoded here. With `be_strict`, STD3 rules, hyphen and DNS length checks apply too.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

namespace detail {

// Host parsing that appends the serialisation to `out`; on failure `out` is left unchanged.
bool append_host(std::string& out, std::string_view input, bool is_opaque, HostType& type);

}  // namespace detail
}  // namespace quorvin::url
