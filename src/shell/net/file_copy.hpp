#pragma once

// Copying between open files inside the kernel, without a buffer of ours.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quorvin::shell {

// Copies the first `count` bytes of `from` to `to` at its current offset: copy_file_range where
// the two files allow it (one file system), sendfile otherwise. Partial copies are continued;
// fails when `from` holds fewer bytes or either file fails.
std::expected<void, std::string> copy_file_bytes(int from, int to, std::uint64_t count);

// Writes all of `data` at `fd`'s offset, continuing partial and interrupted writes; the errno of
// a write that fails.
std::expected<void, int> write_fully(int fd, std::span<const unsigned char> data);

}  // namespace quorvin::shell
