#include "shell/core/languages.hpp"

#include <glib.h>

#include <algorithm>
#include <optional>

namespace quorvin::shell {
namespace {

// A locale name's language and territory ("sr_RS.UTF-8@latin" → "sr", "RS"), or nothing for
// "C", "POSIX" and what is not a locale name at all.
struct Locale {
  std::string_view language;
  std::string_view territory;
};

// Letters (a language) or letters and digits (a territory, "419"), one to eight of them.
bool is_subtag(std::string_view text, bool digits) {
  return !text.empty() && text.size() <= 8 && std::ranges::all_of(text, [&](char c) {
    return g_ascii_isalpha(c) || (digits && g_ascii_isdigit(c));
  });
}

std::optional<Locale> parse_locale(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  const auto underscore = name.find('_');
  const Locale locale{name.substr(0, underscore),
                      underscore == std::string_view::npos ? "" : name.substr(underscore + 1)};
  if (locale.language == "C" || locale.language == "POSIX") return std::nullopt;
  if (!is_subtag(locale.language, false)) return std::nullopt;
  if (underscore != std::string_view::npos && !is_subtag(locale.territory, true)) {
    return std::nullopt;
  }
  return locale;
}

std::string joined(const Locale& locale, char separator) {
  std::string text(locale.language);
  if (!locale.territory.empty()) (text += separator) += locale.territory;
  return text;
}

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

std::vector<std::string> preferred_languages(std::span<const std::string_view> glib_names) {
  std::vector<std::string> tags;
  for (const auto name : glib_names) {
    if (const auto locale = parse_locale(name)) add_once(tags, joined(*locale, '-'));
  }
  return tags;
}

std::vector<std::string> spelling_languages(std::span<const std::string_view> glib_names) {
  std::vector<std::string> dictionaries;
  std::vector<std::string_view> languages;  // those already answered for
  for (const auto name : glib_names) {
    const auto locale = parse_locale(name);
    if (!locale) continue;
    const bool known = std::ranges::find(languages, locale->language) != languages.end();
    if (locale->territory.empty() && known) continue;
    if (!known) languages.push_back(locale->language);
    add_once(dictionaries, joined(*locale, '_'));
  }
  return dictionaries;
}

std::vector<std::string_view> user_language_names() {
  std::vector<std::string_view> names;
  // GLib's own array, valid for the life of the process.
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
    names.emplace_back(*name);
  }
  return names;
}

}  // namespace quorvin::shell
