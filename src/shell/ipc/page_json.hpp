#pragma once

// The JSON of the page's messages, read quickly: a command's arguments can be large (a megabyte
// of text is an ordinary upload), and nlohmann::json's reader takes about 30 ns a byte, several
// times what the web engine needs to carry the message. A reader of our own builds the
// nlohmann::json value that the commands take in one pass over the text.

#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvin::shell {

// The value of `text`, exactly as nlohmann::json::parse(text, nullptr, false) gives it: a
// discarded value when `text` is not JSON. The fast reader takes what the bridge's script writes
// and refuses the rest (an escaped surrogate, a number it cannot read exactly, anything that is
// not JSON); a text it refuses is read again by nlohmann::json, which decides, so the two
// readers' edges never tell a message apart.
nlohmann::json read_page_json(std::string_view text);

}  // namespace quorvin::shell
