#pragma once

// The store targets read their input as a script: one step a line, its first byte the step's
// kind, the rest its argument. Empty lines are skipped.

#include <algorithm>
#include <optional>
#include <string_view>

namespace quorvin::fuzz {

// The next non-empty line of `script`, taken off its front; nothing once the script is done.
inline std::optional<std::string_view> next_line(std::string_view& script) {
  while (!script.empty()) {
    const auto end = std::min(script.find('\n'), script.size());
    const std::string_view line = script.substr(0, end);
    script.remove_prefix(std::min(end + 1, script.size()));
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

}  // namespace quorvin::fuzz
