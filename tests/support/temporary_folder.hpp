#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvin::testing {

// A new folder under the temporary folder (TMPDIR, which the test sandbox points into a folder
// of its own that it removes at the end), named after `prefix`.
inline std::filesystem::path make_temporary_folder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder: " + pattern);
  }
  return pattern;
}

}  // namespace quorvin::testing
