#pragma once

#include <expected>
#include <span>
#include <string>

namespace quorvin::shell {

// Replaces the application image at `image_path` with the new one in `bytes`, through a temporary
// file in the same directory and an atomic rename; the old image is in place whenever this fails.
//
// `bytes` is either an ELF executable, installed byte for byte, or a gzip-compressed tar archive
// whose first regular-file entry named "*.AppImage" is installed (the entry's name only selects
// it; links are skipped). Anything else fails. The new image gets the old one's permission bits
// (rwx for user, group and others; set-id and sticky bits are not carried over).
//
// `image_path` must name an existing regular file. A symbolic link there is refused rather than
// followed: replacing the link would leave its target stale, and replacing the target writes
// somewhere the caller did not name.
std::expected<void, std::string> install_image(std::span<const unsigned char> bytes,
                                               const std::string& image_path);

}  // namespace quorvin::shell
