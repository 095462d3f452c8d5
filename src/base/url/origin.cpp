/*
 * Computes a URL's origin, then compares and serialises it. Url::origin() gives a scheme, host and
 * port tuple for schemes with a default port, looks inside blob: URLs, and otherwise returns a
 * default-constructed Origin. An opaque origin serialises as "null" and equals nothing, itself
 * included.
 */
#include <utility>

#include "base/url/url.hpp"

namespace quorvin::url {

Origin::Origin(std::string scheme, std::string host, std::uint16_t port)
    : opaque_(false), scheme_(std::move(scheme)), host_(std::move(host)), port_(port) {}

std::optional<std::uint16_t> Origin::port() const {
  if (opaque_) return std::nullopt;
  return port_;
}

std::string Origin::serialize() const {
  if (opaque_) return "null";
  std::string out;
  out.reserve(scheme_.size() + host_.size() + 9);
  out.append(scheme_).append("://").append(host_);
  if (default_port(scheme_) != port_) out.append(":").append(std::to_string(port_));
  return out;
}

bool operator==(const Origin& a, const Origin& b) {
  if (a.opaque_ || b.opaque_) return false;
  return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
}

Origin Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // A blob: URL's origin is that of the URL in its path, for http and https only.
    const auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return Origin();
  }
  const auto fallback = default_port(s);
  if (!fallback) return Origin();  // file: and non-special schemes
  return Origin(std::string(s), std::string(host()), port_.value_or(*fallback));
}

}  // namespace quorvin::url
