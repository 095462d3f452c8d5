#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::shell {

// The command line of this process, program name first, as the kernel recorded it at exec
// (/proc/self/cmdline), read once per process. The entry point takes no arguments, so services
// read them here.
std::expected<std::vector<std::string>, std::string> process_arguments();

// Splits the kernel's NUL-terminated argument block; empty arguments are kept, and a last
// argument without its terminator (a rewritten process title) is kept as well.
std::vector<std::string> split_argument_block(std::string_view block);

}  // namespace quorvin::shell
