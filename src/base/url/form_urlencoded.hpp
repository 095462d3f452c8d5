#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvin::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The application/x-www-form-urlencoded parser: '&'-separated name=value pairs in order, '+' as
// space, percent-decoded, invalid UTF-8 replaced by U+FFFD. Empty sequences are dropped.
FormPairs parse_form_urlencoded(std::string_view input);

// The matching serialiser (as URLSearchParams writes a query).
std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace quorvin::url
