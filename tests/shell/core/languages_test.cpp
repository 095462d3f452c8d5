// The user's language names, as GLib lists them, turned into language tags for pages and
// dictionary names for the spell checker.

#include "shell/core/languages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvin::shell {
namespace {

using Names = std::vector<std::string_view>;
using List = std::vector<std::string>;

struct Case {
  const char* what;
  Names glib_names;
  List tags;
  List dictionaries;
};

// What g_get_language_names() gives for each environment, variants and "C" included.
const Case kCases[] = {
    {"LANG=C.UTF-8 LANGUAGE=en_US", {"en_US", "en", "C"}, {"en-US", "en"}, {"en_US"}},
    {"LANG=C.UTF-8 alone", {"C.UTF-8", "C"}, {}, {}},
    {"LANG=POSIX", {"POSIX", "C"}, {}, {}},
    {"encoding and modifier dropped",
     {"sr_RS.UTF-8@latin", "sr_RS@latin", "sr.UTF-8@latin", "sr@latin", "sr_RS.UTF-8", "sr_RS",
      "sr.UTF-8", "sr", "C"},
     {"sr-RS", "sr"},
     {"sr_RS"}},
    {"LANGUAGE with two languages, in its order",
     {"cs_CZ", "cs", "de", "C"},
     {"cs-CZ", "cs", "de"},
     {"cs_CZ", "de"}},
    {"two territories of one language",
     {"pt_BR", "pt_PT", "pt", "C"},
     {"pt-BR", "pt-PT", "pt"},
     {"pt_BR", "pt_PT"}},
    {"a region by number", {"es_419", "es", "C"}, {"es-419", "es"}, {"es_419"}},
    {"not a locale name",
     {"", "_US", "en_", "../x", "en-US", "a_b_c", "toolonglanguage", "C"},
     {},
     {}},
};

TEST(Languages, GlibNamesBecomeTagsAndDictionaries) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(preferred_languages(c.glib_names), c.tags);
    EXPECT_EQ(spelling_languages(c.glib_names), c.dictionaries);
  }
}

}  // namespace
}  // namespace quorvin::shell
