#pragma once

// Copying between open files inside the kernel, without a buffer of ours.

#include <cstdint>
#include <expected>
#include <string>

namespace quorvin::shell {

// Copies the first `count` bytes of `from` to `to` at its current offset: copy_file_range where
// the two files allow it (one file system), sendfile otherwise. Partial copies are continued;
// fails when `from` holds fewer bytes or either file fails.
std::expected<void, std::string> copy_file_bytes(int from, int to, std::uint64_t count);

}  // namespace quorvin::shell
