#include "shell/update/image_installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/loader/shared_library.hpp"
#include "shell/net/file_copy.hpp"

namespace quorvin::shell {
namespace {

using Result = std::expected<void, std::string>;

std::string failure(std::string_view what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, for a caller that must know whether the data made it (a deferred write error
  // shows up here on some file systems).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// libarchive is opened when an archive is installed (at exit, after an update), not with the
// shell: linked, it was mapped and relocated at every start. The functions called:
// clang-format off
#define QUORVIN_ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) X(archive_read_open_fd) X(archive_read_next_header) \
  X(archive_read_data) X(archive_error_string) X(archive_entry_filetype) \
  X(archive_entry_hardlink) X(archive_entry_pathname) X(archive_entry_size)
// clang-format on

struct Libarchive {
  QUORVIN_ARCHIVE_FUNCTIONS(QUORVIN_LIBRARY_MEMBER)
};

// The library this build was compiled against, by its ABI's name.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000);
const std::optional<Libarchive>& loaded_libarchive() {
  static const auto loaded =
      base::load_library<Libarchive>("libarchive.so.13", [](void* library, Libarchive& functions) {
        bool complete = true;
        QUORVIN_ARCHIVE_FUNCTIONS(QUORVIN_LIBRARY_LOOKUP)
        return complete;
      });
  return loaded;
}

// Only once loaded_libarchive() has said yes.
const Libarchive& libarchive() {
  return *loaded_libarchive();
}

struct ArchiveFree {
  void operator()(archive* reader) const { libarchive().archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

std::string archive_failure(archive* reader, std::string_view what) {
  const char* text = libarchive().archive_error_string(reader);
  return std::string(what) + ": " + (text ? text : "unknown error");
}

Result write_all(int fd, std::span<const unsigned char> data) {
  if (auto written = write_fully(fd, data); !written) {
    return std::unexpected(failure("cannot write the new image", written.error()));
  }
  return {};
}

std::string random_name(const std::string& image_name) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string name = "." + image_name + ".new-";
  for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
  return name;
}

// The new image while it is written, in the same folder as the old one so that the rename stays
// within one file system. Where the file system allows it, the file has no name until it is
// complete, so that no way out of the process (SIGKILL included) leaves a partial file behind;
// elsewhere it has a hidden name from the start and is removed again unless it replaced the old
// image.
class StagedFile {
 public:
  static std::expected<StagedFile, std::string> create(int dir, const std::string& image_name) {
    Fd unnamed(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed) return StagedFile(dir, {}, std::move(unnamed));
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = random_name(image_name);
      // Exclusive and not through a link: whatever already has this name is left alone.
      Fd fd(
          ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd) return StagedFile(dir, std::move(name), std::move(fd));
      if (errno != EEXIST) return std::unexpected(failure("cannot create the new image", errno));
    }
    return std::unexpected(std::string("cannot create the new image: no free temporary name"));
  }

  StagedFile(StagedFile&& other) noexcept
      : dir_(other.dir_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Makes the written file durable with `mode` and renames it over `image_name`.
  Result commit(mode_t mode, const std::string& image_name) {
    if (::fchmod(fd_.get(), mode) != 0)
      return std::unexpected(failure("cannot set the mode", errno));
    if (::fsync(fd_.get()) != 0)
      return std::unexpected(failure("cannot flush the new image", errno));
    if (name_.empty()) {
      if (auto named = give_name(image_name); !named) return named;
    }
    if (fd_.close() != 0) return std::unexpected(failure("cannot close the new image", errno));
    if (::renameat(dir_, name_.c_str(), dir_, image_name.c_str()) != 0) {
      return std::unexpected(failure("cannot replace the image", errno));
    }
    name_.clear();
    return {};
  }

 private:
  StagedFile(int dir, std::string name, Fd fd)
      : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}

  // Links the complete unnamed file into the folder under a free hidden name, just before the
  // rename: through /proc, since linking a descriptor directly needs a privilege.
  Result give_name(const std::string& image_name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = random_name(image_name);
      if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return std::unexpected(failure("cannot name the new image", errno));
    }
    return std::unexpected(std::string("cannot name the new image: no temporary name was free"));
  }

  int dir_;
  std::string name_;
  Fd fd_;
};

// Refuses a folder in which another user could replace the image after us: one owned by
// somebody other than this user or root, or writable by others without the sticky bit.
Result check_folder(int dir, const std::string& folder) {
  struct stat status {};
  if (::fstat(dir, &status) != 0)
    return std::unexpected(failure("cannot inspect " + folder, errno));
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return std::unexpected(folder + " belongs to another user");
  }
  if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return std::unexpected(folder + " can be written by other users");
  }
  return {};
}

// Moves `reader` to the data of the first regular file whose name ends in ".AppImage". Links
// are passed over: a hard link's data is another entry's, a symbolic link's is a path.
std::expected<archive_entry*, std::string> find_image_entry(archive* reader) {
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = libarchive().archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) {
      return std::unexpected(std::string("the archive holds no .AppImage file"));
    }
    // A warning still gives a usable entry, e.g. a name the C locale cannot convert.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return std::unexpected(archive_failure(reader, "cannot read the archive"));
    }
    if (libarchive().archive_entry_filetype(entry) != AE_IFREG ||
        libarchive().archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    const char* name = libarchive().archive_entry_pathname(entry);
    if (name != nullptr && std::string_view(name).ends_with(".AppImage")) return entry;
  }
}

// Unpacks the current entry into `fd`; an entry growing past `max_bytes` fails before the byte
// that passes the limit is written, whatever size its header declared.
Result copy_entry(archive* reader, int fd, std::uint64_t max_bytes) {
  std::vector<unsigned char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const la_ssize_t got = libarchive().archive_read_data(reader, buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) return std::unexpected(archive_failure(reader, "cannot read the image"));
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes) return std::unexpected(std::string("the archive's image is too large"));
    if (auto written = write_all(fd, std::span(buffer).first(static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
  }
}

// The new image's first bytes, which tell an executable from an archive; fewer when it is shorter.
std::expected<std::string, std::string> read_magic(int source) {
  char magic[4];
  for (;;) {
    const ssize_t got = ::pread(source, magic, sizeof magic, 0);
    if (got >= 0) return std::string(magic, static_cast<std::size_t>(got));
    if (errno != EINTR) return std::unexpected(failure("cannot read the update", errno));
  }
}

}  // namespace

std::expected<void, std::string> install_image(int source, const std::string& image_path,
                                               std::uint64_t max_image_bytes) {
  struct stat update {};
  if (::fstat(source, &update) != 0) {
    return std::unexpected(failure("cannot inspect the update", errno));
  }
  const auto size = static_cast<std::uint64_t>(update.st_size);
  if (size > max_image_bytes) return std::unexpected(std::string("the image is too large"));
  auto magic = read_magic(source);
  if (!magic) return std::unexpected(std::move(magic.error()));
  const bool executable = magic->starts_with("\177ELF");
  if (!executable && !magic->starts_with("\x1f\x8b")) {
    return std::unexpected(
        std::string("the update is neither an ELF executable nor a gzip-compressed tar archive"));
  }

  const std::filesystem::path path(image_path);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected("not a file path: " + image_path);
  }
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(failure("cannot open " + folder, errno));
  if (auto safe = check_folder(dir.get(), folder); !safe) return safe;

  struct stat old {};
  if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(failure("cannot inspect " + image_path, errno));
  }
  if (S_ISLNK(old.st_mode)) {
    return std::unexpected(image_path + " is a symbolic link; the image itself must be named");
  }
  if (!S_ISREG(old.st_mode)) return std::unexpected(image_path + " is not a regular file");

  ArchiveReader reader;
  if (!executable) {
    if (!loaded_libarchive()) {
      return std::unexpected(std::string("cannot read the archive: libarchive is not installed"));
    }
    reader.reset(libarchive().archive_read_new());
    if (!reader) return std::unexpected(std::string("cannot read the archive: out of memory"));
    libarchive().archive_read_support_filter_gzip(reader.get());
    libarchive().archive_read_support_format_tar(reader.get());
    // libarchive reads from the current offset.
    if (::lseek(source, 0, SEEK_SET) != 0) {
      return std::unexpected(failure("cannot read the update", errno));
    }
    if (libarchive().archive_read_open_fd(reader.get(), source, 64 * 1024) != ARCHIVE_OK) {
      return std::unexpected(archive_failure(reader.get(), "cannot read the archive"));
    }
    // Found before anything is created, so an archive without an image leaves no trace.
    auto entry = find_image_entry(reader.get());
    if (!entry) return std::unexpected(std::move(entry.error()));
    // A declared size is refused before anything is created; the copy holds the limit anyway.
    if (const la_int64_t declared = libarchive().archive_entry_size(*entry);
        declared > 0 && static_cast<std::uint64_t>(declared) > max_image_bytes) {
      return std::unexpected(std::string("the archive's image is too large"));
    }
  }

  auto staged = StagedFile::create(dir.get(), name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // An executable is copied file to file inside the kernel, never through a buffer of ours.
  auto written = executable ? copy_file_bytes(source, staged->fd(), size)
                            : copy_entry(reader.get(), staged->fd(), max_image_bytes);
  if (!written) return written;
  if (auto committed = staged->commit(old.st_mode & 0777, name); !committed) return committed;
  // The rename is done; flushing the directory only makes it survive a crash sooner.
  static_cast<void>(::fsync(dir.get()));
  return {};
}

}  // namespace quorvin::shell
