#pragma once

// The JSON of the page's messages, read quickly: a command's arguments can be large (a megabyte
// of text is an ordinary upload), and nlohmann::json's reader takes about 30 ns a byte, several
// times what the web engine needs to carry the message. simdjson reads the text and its document
// becomes the nlohmann::json value that the commands take.

#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvin::shell {

// The value of `text`, exactly as nlohmann::json::parse(text, nullptr, false) gives it: a
// discarded value when `text` is not JSON. A text simdjson refuses (an integer beyond 64 bits, a
// byte order mark, anything that is not JSON), or one where its document does not tell what
// nlohmann::json would make of it, is read again by nlohmann::json, which decides, so the two
// readers' edges never tell a message apart.
nlohmann::json read_page_json(std::string_view text);

}  // namespace quorvin::shell
