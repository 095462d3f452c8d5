// Parses arbitrary bytes with and without a base URL and checks the properties every result
// must have: the offsets agree with href, and parsing href again, with or without a base,
// gives the same URL. What the shortcut for serialised https URLs takes must come out of the
// whole parser alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/canonical.hpp"
#include "base/url/form_urlencoded.hpp"
#include "base/url/url.hpp"

namespace {

using quorvin::url::Url;

void require(bool condition) {
  if (!condition) std::abort();
}

// Rebuilds the serialisation from the component getters.
std::string assemble(const Url& url) {
  std::string out = std::string(url.scheme()) + ":";
  if (url.has_host()) {
    out += "//";
    if (url.has_credentials()) {
      out += url.username();
      if (!url.password().empty()) out += ":" + std::string(url.password());
      out += "@";
    }
    out += url.host();
    if (url.port()) out += ":" + std::to_string(*url.port());
  } else if (!url.has_opaque_path() && url.pathname().starts_with("//")) {
    out += "/.";
  }
  out += url.pathname();
  if (url.query()) out += "?" + std::string(*url.query());
  if (url.fragment()) out += "#" + std::string(*url.fragment());
  return out;
}

const Url& base(int which) {
  static const Url bases[] = {
      *quorvin::url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f"),
      *quorvin::url::parse("file:///C:/dir/file.txt"),
      *quorvin::url::parse("web+demo:/.//not-a-host/x"),
      *quorvin::url::parse("data:text/plain,opaque"),
  };
  return bases[which];
}

void check(const Url& url) {
  require(assemble(url) == url.href());
  const auto again = quorvin::url::parse(url.href());
  require(again.has_value());
  require(again->href() == url.href());
  require(again->host_type() == url.host_type());
  // An absolute URL's serialisation ignores any base.
  for (int which = 0; which < 4; ++which) {
    const auto against_base = quorvin::url::parse(url.href(), &base(which));
    require(against_base.has_value() && against_base->href() == url.href());
  }
  (void)url.origin().serialize();
}

bool same(const Url& a, const Url& b) {
  return a.href() == b.href() && assemble(a) == assemble(b) && a.host_type() == b.host_type() &&
         a.host() == b.host() && a.port() == b.port() && a.pathname() == b.pathname() &&
         a.query() == b.query() && a.fragment() == b.fragment() &&
         a.has_credentials() == b.has_credentials() && a.is_special() == b.is_special();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto fast = quorvin::url::detail::parse_canonical_https(input)) {
    const auto full = quorvin::url::detail::parse_in_full(input, nullptr);
    require(full.has_value() && same(*fast, *full));
  }
  if (const auto url = quorvin::url::parse(input)) check(*url);
  for (int which = 0; which < 4; ++which) {
    if (const auto url = quorvin::url::parse(input, &base(which))) check(*url);
  }
  // Up to the first NUL is a base for the rest.
  const std::size_t split = input.find('\0');
  if (split != std::string_view::npos) {
    if (const auto own_base = quorvin::url::parse(input.substr(0, split))) {
      if (const auto url = quorvin::url::parse(input.substr(split + 1), &*own_base)) check(*url);
    }
  }
  if (const auto ascii = quorvin::url::domain_to_ascii(input)) {
    require(quorvin::url::domain_to_ascii(*ascii) == ascii);
  }
  (void)quorvin::url::parse_form_urlencoded(input);
  return 0;
}
