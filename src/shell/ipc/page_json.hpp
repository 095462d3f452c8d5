#pragma once

// The JSON of the page's messages, read quickly: a command's arguments can be large (a megabyte
// of text is an ordinary upload), and nlohmann::json's reader takes about 30 ns a byte, several
// times what the web engine needs to carry the message. RapidJSON's reader walks the text and
// the value is built as nlohmann::json, which the commands take.

#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvin::shell {

// The value of `text`, exactly as nlohmann::json::parse(text, nullptr, false) gives it: a
// discarded value when `text` is not JSON. A text the fast reader refuses is read again by
// nlohmann::json, which decides, so the two readers' edges (a byte order mark, numbers out of
// range) never tell a message apart.
nlohmann::json read_page_json(std::string_view text);

}  // namespace quorvin::shell
