/*
 * Provides two loops that carry on until every byte is transferred: one copies between descriptors
 * in the kernel, the other writes from memory.
 */
#include "shell/net/file_copy.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quorvin::shell {

std::expected<void, std::string> copy_file_bytes(int from, int to, std::uint64_t count) {
  off_t offset = 0;
  bool same_file_system = true;
  // Both calls advance `offset` themselves and leave the file offset of `from` untouched. A switch
  // to sendfile after a partial copy therefore resumes at the right byte.
  while (static_cast<std::uint64_t>(offset) < count) {
    const auto left = static_cast<std::size_t>(count - static_cast<std::uint64_t>(offset));
    const ssize_t copied = same_file_system ? copy_file_range(from, &offset, to, nullptr, left, 0)
                                            : sendfile(to, from, &offset, left);
    if (copied > 0) continue;
    // Zero means `from` has no more bytes; retrying would loop forever.
    if (copied == 0) return std::unexpected(std::string("cannot copy the file: it ended early"));
    const int error = errno;
    if (error == EINTR) continue;
    // Two file systems, or one that cannot copy within itself: sendfile goes through a pipe.
    if (same_file_system &&
        (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)) {
      // The switch is one-way, so the same error from sendfile is final.
      same_file_system = false;
      continue;
    }
    return std::unexpected(std::string("cannot copy the file: ") + std::strerror(error));
  }
  return {};
}

std::expected<void, int> write_fully(int fd, std::span<const unsigned char> data) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // If 6 of 10 bytes were taken, the next write starts at the seventh.
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace quorvin::shell
