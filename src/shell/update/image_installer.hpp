#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace quorvin::shell {

// Replaces the application image at `image_path` with the new one in the open file `source` (read
// from its start, whatever its offset), through a temporary file in the same directory and an
// atomic rename; the old image is in place whenever this fails. Nothing of the new image passes
// through a buffer of this process except what an archive unpacks to, piece by piece.
//
// `source` holds either an ELF executable, installed byte for byte, or a gzip-compressed tar
// archive whose first regular-file entry named "*.AppImage" is installed (the entry's name only
// selects it; links are skipped). Anything else fails. The new image gets the old one's permission
// bits (rwx for user, group and others; set-id and sticky bits are not carried over).
//
// `source` and an archive's image may hold at most `max_image_bytes`; a larger source is refused
// before anything is created, a larger image as soon as the limit is passed, before more than
// that is written.
//
// `image_path` must name an existing regular file. A symbolic link there is refused rather than
// followed: replacing the link would leave its target stale, and replacing the target writes
// somewhere the caller did not name. Its folder must be one that nobody else can change: owned
// by this user or by root, and writable by others only with the sticky bit set; otherwise
// another user could put a program of their own in its place, to be run at the next start.
//
// The new image has no name until it is complete (where the file system supports unnamed files):
// a process ended by any signal, even SIGKILL, leaves nothing beside the image.
std::expected<void, std::string> install_image(int source, const std::string& image_path,
                                               std::uint64_t max_image_bytes);

}  // namespace quorvin::shell
