#pragma once

#include <filesystem>

namespace quorvin::shell {

// The folder of the shell's private files (libraries and helpers that only the shell loads),
// relative to the folder of the running executable: `<bindir>/../<libdir>/quorvin` when
// installed, and the same place in the build tree, which mirrors that layout. Empty when the
// executable's own path cannot be read.
std::filesystem::path private_library_dir();
// The same for an executable in `executable_dir`.
std::filesystem::path private_library_dir(const std::filesystem::path& executable_dir);

// The installed data folder (`<bindir>/../<datadir>`, where the desktop entry and the icons lie),
// relative to the folder of the running executable. Empty when the executable's own path cannot
// be read. The build tree has no such folder.
std::filesystem::path installed_data_dir();

}  // namespace quorvin::shell
