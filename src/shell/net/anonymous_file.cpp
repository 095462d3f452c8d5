#include "shell/net/anonymous_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "shell/net/file_copy.hpp"

namespace quorvin::shell {
namespace {

// Reads errno before anything else can change it.
std::string failure(const char* what, int error = errno) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::expected<AnonymousFile, std::string> AnonymousFile::create() {
  const int fd = memfd_create("", MFD_CLOEXEC);
  if (fd >= 0) return AnonymousFile(fd);
  // Kernels or sandboxes without memfd.
  if (errno != ENOSYS && errno != EPERM && errno != EACCES) {
    return std::unexpected(failure("cannot create an anonymous file"));
  }
  return create_in(g_get_tmp_dir());
}

std::expected<AnonymousFile, std::string> AnonymousFile::create_in(
    const std::filesystem::path& folder) {
  // O_EXCL: the file can never be given a name with linkat either.
  const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(failure("cannot create an unnamed temporary file"));
  return AnonymousFile(fd);
}

AnonymousFile::AnonymousFile(AnonymousFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AnonymousFile& AnonymousFile::operator=(AnonymousFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AnonymousFile::~AnonymousFile() {
  if (fd_ >= 0) close(fd_);
}

std::expected<void, std::string> AnonymousFile::require_open() const {
  if (fd_ < 0) return std::unexpected("the file is closed");
  return {};
}

std::expected<void, std::string> AnonymousFile::write_all(std::span<const unsigned char> data) {
  if (auto open = require_open(); !open) return open;
  if (auto written = write_fully(fd_, data); !written) {
    return std::unexpected(failure("cannot write the temporary file", written.error()));
  }
  return {};
}

std::expected<void, std::string> AnonymousFile::rewind() {
  if (auto open = require_open(); !open) return open;
  if (lseek(fd_, 0, SEEK_SET) < 0)
    return std::unexpected(failure("cannot rewind the temporary file"));
  return {};
}

std::expected<ReadOnlyMapping, std::string> ReadOnlyMapping::of(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::unexpected(failure("cannot inspect the file"));
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) return ReadOnlyMapping(nullptr, 0);
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(failure("cannot map the file"));
  return ReadOnlyMapping(data, size);
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() {
  if (data_) munmap(data_, size_);
}

}  // namespace quorvin::shell
