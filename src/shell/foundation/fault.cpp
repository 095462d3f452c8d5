/*
 * Writes a failure, joined with its cause, to GLib's structured log, and cuts a given address out
 * of text that quotes it.
 */
#include "shell/foundation/fault.hpp"

#include <glib.h>

#include <string>

namespace quorvin::shell {

void log_cause(std::string_view where, std::string_view message, std::string_view cause) {
  std::string text(message);
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  const std::string place(where);
  // Fields before MESSAGE are taken as they are; MESSAGE, which comes last, is a format.
  g_log_structured("quorvin", G_LOG_LEVEL_DEBUG, "QUORVIN_WHERE", place.c_str(), "MESSAGE", "%s",
                   text.c_str());
}

std::string without_address(std::string_view cause, std::string_view address) {
  // An empty address would match at 0 and remove nothing, so the loop below would never end.
  if (address.empty()) return std::string(cause);
  std::string text;
  for (std::size_t at = cause.find(address); at != std::string_view::npos;
       at = cause.find(address)) {
    text += cause.substr(0, at);
    text += "<address>";
    // Only the remainder is searched again, not the placeholder just added.
    cause.remove_prefix(at + address.size());
  }
  text += cause;
  return text;
}

}  // namespace quorvin::shell
