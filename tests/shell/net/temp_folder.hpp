/*
 * Ties a uniquely named directory's lifetime to one object: the constructor makes it on disk, the
 * destructor deletes it.
 */
#pragma once

#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvin::testing {

// A fresh, empty folder in the temporary folder, removed with everything in it.
class TempFolder {
 public:
  // mkdtemp overwrites the six X's in the buffer, so path_ is copied only afterwards.
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::path(g_get_tmp_dir()) / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload reports a failed removal without throwing, which would terminate here.
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvin::testing
