#pragma once

// Keeps what the shell writes to the journal in the domain "quorvin" (log_cause), whatever
// G_MESSAGES_DEBUG says, and hands every other message to GLib's default writer. GLib takes one
// writer per process, set before anything is logged: install() it first in a test binary.

#include <glib.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::testing {

struct JournalEntry {
  std::string where;    // the field QUORVIN_WHERE
  std::string message;  // the field MESSAGE
  GLogLevelFlags level;
};

class JournalCapture {
 public:
  static void install() { g_log_set_writer_func(&JournalCapture::write, nullptr, nullptr); }

  // The entries written so far, oldest first, and forgets them.
  static std::vector<JournalEntry> take() {
    std::lock_guard lock(mutex());
    return std::exchange(entries(), {});
  }

 private:
  static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer data) {
    std::string domain;
    JournalEntry entry{{}, {}, level};
    for (gsize i = 0; i < count; ++i) {
      const std::string key = fields[i].key;
      if (fields[i].length >= 0) continue;  // only text fields are of interest here
      const auto* value = static_cast<const char*>(fields[i].value);
      if (key == "GLIB_DOMAIN") domain = value;
      if (key == "QUORVIN_WHERE") entry.where = value;
      if (key == "MESSAGE") entry.message = value;
    }
    if (domain != "quorvin") return g_log_writer_default(level, fields, count, data);
    std::lock_guard lock(mutex());
    entries().push_back(std::move(entry));
    return G_LOG_WRITER_HANDLED;
  }

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<JournalEntry>& entries() {
    static std::vector<JournalEntry> kept;
    return kept;
  }
};

}  // namespace quorvin::testing
