/*
 * Reads the kernel's record of the command line on the first request, cuts it at its NUL bytes,
 * and gives each caller a copy of that one cached result, list or error.
 */
#include "shell/desktop/process_arguments.hpp"

#include <glib.h>

namespace quorvin::shell {

std::vector<std::string> split_argument_block(std::string_view block) {
  std::vector<std::string> arguments;
  // For "a\0\0b\0" the passes yield "a", "" and "b"; the last terminator leaves the block empty,
  // so no extra argument follows.
  while (!block.empty()) {
    const auto end = block.find('\0');
    arguments.emplace_back(block.substr(0, end));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return arguments;
}

namespace {

std::expected<std::vector<std::string>, std::string> read_process_arguments() {
  g_autofree char* contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents("/proc/self/cmdline", &contents, &length, &error)) {
    return std::unexpected(std::string("cannot read the command line: ") + error->message);
  }
  return split_argument_block(std::string_view(contents, length));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> process_arguments() {
  // Read once: the launcher's hand-over and the deep-link service both ask in the same process.
  static const auto arguments = read_process_arguments();
  return arguments;
}

}  // namespace quorvin::shell
