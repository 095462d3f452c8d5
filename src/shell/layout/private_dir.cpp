/*
 * Finds the shell's folders from the location of the running executable, by joining a build-time
 * relative path to it.
 */
#include "shell/layout/private_dir.hpp"

#include <system_error>

namespace quorvin::shell {

std::filesystem::path private_library_dir(const std::filesystem::path& executable_dir) {
  // Works on the text alone, without touching the disk: "/opt/bin" joined with "../lib" gives
  // "/opt/lib".
  return (executable_dir / QUORVIN_PRIVATE_FROM_BINDIR).lexically_normal();
}

namespace {

std::filesystem::path executable_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return {};
  return executable.parent_path();
}

}  // namespace

std::filesystem::path private_library_dir() {
  const auto folder = executable_dir();
  // Joining to an empty folder would give a path relative to the working directory.
  return folder.empty() ? folder : private_library_dir(folder);
}

std::filesystem::path installed_data_dir() {
  const auto folder = executable_dir();
  return folder.empty() ? folder : (folder / QUORVIN_DATA_FROM_BINDIR).lexically_normal();
}

}  // namespace quorvin::shell
