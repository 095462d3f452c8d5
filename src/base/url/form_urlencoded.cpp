/*
 * Converts between form-encoded text and name-value pairs; parsing splits at the separators before
 * it decodes, so an escaped "%26" or "%3D" stays inside its name or value.
 */
#include "base/url/form_urlencoded.hpp"

#include <algorithm>

#include "base/text/percent_decode.hpp"
#include "base/text/utf8.hpp"
#include "base/url/percent_encode.hpp"

namespace quorvin::url {
namespace {

std::string decode(std::string_view bytes) {
  std::string spaced(bytes);
  // This must come before percent-decoding, or a plus written as "%2B" would also end up as a
  // space.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return base::utf8_lossy(base::percent_decode(spaced));
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view sequence = input.substr(0, amp);
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (sequence.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", and a lone "a" gets an empty value.
    const std::size_t eq = sequence.find('=');
    const std::string_view name = sequence.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    append_percent_encoded(out, name, EncodeSet::FormUrlencoded, true);
    out.push_back('=');
    append_percent_encoded(out, value, EncodeSet::FormUrlencoded, true);
  }
  return out;
}

}  // namespace quorvin::url
