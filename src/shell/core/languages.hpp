#pragma once

// The user's languages as GLib names them (g_get_language_names(): LANGUAGE first, then the
// first of LC_ALL, LC_MESSAGES and LANG, each with its less specific variants, "C" last), turned
// into what the web view wants: language tags for pages and dictionary names for the spell
// checker. Pure: the names come in, nothing is read from the environment.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::shell {

// Language tags in the user's order, as navigator.languages and Accept-Language carry them
// ("en-US", "cs"): encodings (".UTF-8") and modifiers ("@euro") dropped, "C" and "POSIX" left
// out, each tag once. Empty when the user chose no language.
std::vector<std::string> preferred_languages(std::span<const std::string_view> glib_names);

// Dictionary names for the spell checker in the user's order ("en_US", "cs_CZ"). A bare
// language ("en") is kept only when no name before it is a variant of that language, so that one
// dictionary does not answer twice.
std::vector<std::string> spelling_languages(std::span<const std::string_view> glib_names);

// The process's own language names, from g_get_language_names().
std::vector<std::string_view> user_language_names();

}  // namespace quorvin::shell
