#pragma once

// The two ways `parse` takes: most URLs a dashboard meets are https URLs already written as the
// URL Standard serialises them, which need no parsing beyond checking that they are; the rest go
// through the whole state machine.

#include <optional>
#include <string_view>

#include "base/url/url.hpp"

namespace quorvin::url::detail {

// `input` as a Url when it is an https URL in its own serialisation: "https://", a lower-case
// ASCII domain (no empty label, no "xn--" label, the last label starting with a letter), a port
// other than 443 without leading zeros, a path from "/" without dot segments, and a query and a
// fragment, all of bytes that the parser keeps as they are. nullopt otherwise, also for many
// URLs that would parse to themselves: a refusal only means "parse it in full".
std::optional<Url> parse_canonical_https(std::string_view input);

// The URL Standard's basic URL parser on `input`, whatever it holds.
std::optional<Url> parse_in_full(std::string_view input, const Url* base);

}  // namespace quorvin::url::detail
