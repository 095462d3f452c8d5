/*
 * Runs is_safe_identifier() and is_valid_path() over one table of accepted and refused input. The
 * accepted paths are /messages alone, /messages?with= followed by an identifier, optionally after
 * "group:", and /rooms/ followed by an identifier. An identifier inside a path obeys the same
 * alphabet and length limit as one on its own.
 */
#include "desktop_notifications/rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::desktop_notifications {
namespace {

TEST(NotificationRules, IdentifiersAndPaths) {
  enum class Check { kIdentifier, kPath };
  struct Case {
    Check check;
    std::string input;
    bool valid;
  };
  // Both strings are sized from the constant, so they stay on either side of the limit if it
  // changes; only their names would then mislead.
  const std::string id96(kMaxIdentifierBytes, 'a');
  const std::string id97(kMaxIdentifierBytes + 1, 'a');
  // The "group:" prefix does not count towards the length, so a full-length identifier may follow
  // it. Without its colon, "group" is an ordinary identifier. A second "group:" fails because a
  // colon is not allowed inside one. The string with a NUL is given its length explicitly, as it
  // would otherwise end before that byte.
  const Case cases[] = {
      {Check::kIdentifier, id96, true},
      {Check::kIdentifier, id97, false},
      {Check::kIdentifier, "", false},
      {Check::kIdentifier, "Az09-_", true},
      {Check::kIdentifier, ".", false},
      {Check::kIdentifier, "a b", false},
      {Check::kIdentifier, "a\xC3\xA9", false},
      {Check::kIdentifier, std::string("a\0", 2), false},

      {Check::kPath, "/messages", true},
      {Check::kPath, "/messages/", false},
      {Check::kPath, "/messages?", false},
      {Check::kPath, "/messages?with=abc", true},
      {Check::kPath, "/messages?with=" + id96, true},
      {Check::kPath, "/messages?with=" + id97, false},
      {Check::kPath, "/messages?with=group:abc", true},
      {Check::kPath, "/messages?with=group:" + id96, true},
      {Check::kPath, "/messages?with=group:" + id97, false},
      {Check::kPath, "/messages?with=group", true},
      {Check::kPath, "/messages?with=", false},
      {Check::kPath, "/messages?with=group:", false},
      {Check::kPath, "/messages?with=group:group:abc", false},
      {Check::kPath, "/messages?with=a&b=c", false},
      {Check::kPath, "/messages?with=a.b", false},
      {Check::kPath, "/rooms/", false},
      {Check::kPath, "/rooms/" + id96, true},
      {Check::kPath, "/rooms/" + id97, false},
      {Check::kPath, "/rooms/a/b", false},
      {Check::kPath, "/rooms/a?x", false},
      {Check::kPath, "/rooms/a\xC3\xA9", false},
      {Check::kPath, "/rooms", false},
      {Check::kPath, "", false},
      {Check::kPath, "/MESSAGES", false},
      {Check::kPath, "https://evil.example/messages", false},
  };
  for (const auto& c : cases) {
    // PrintToString() escapes bytes that do not print, so a failing row with a NUL or non-ASCII
    // byte stays readable.
    SCOPED_TRACE(testing::PrintToString(c.input));
    const bool valid =
        c.check == Check::kIdentifier ? is_safe_identifier(c.input) : is_valid_path(c.input);
    EXPECT_EQ(valid, c.valid);
  }
}

}  // namespace
}  // namespace quorvin::desktop_notifications
