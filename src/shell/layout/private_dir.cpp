#include "shell/layout/private_dir.hpp"

#include <system_error>

namespace quorvin::shell {

std::filesystem::path private_library_dir(const std::filesystem::path& executable_dir) {
  return (executable_dir / QUORVIN_PRIVATE_FROM_BINDIR).lexically_normal();
}

std::filesystem::path private_library_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return {};
  return private_library_dir(executable.parent_path());
}

}  // namespace quorvin::shell
