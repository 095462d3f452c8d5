/*
 * Owns three kinds of temporary storage, each released by its destructor: a descriptor of an
 * unnamed file, a read-only mapping of a file, and private anonymous memory. Moving hands the
 * resource over and leaves the source empty, so it is released once. A file is typically filled
 * with write_all, rewound and then read through its descriptor, while AnonymousMemory is filled
 * through bytes() and can be drained into a descriptor with move_to. Failures come back as text
 * with the errno's meaning, except in move_to, which returns the bare errno.
 */
#include "shell/net/anonymous_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "shell/net/file_copy.hpp"

namespace quorvin::shell {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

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
    // The old descriptor has no other owner here and would leak if it were overwritten unclosed.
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

std::expected<void, std::string> AnonymousFile::make_room(std::uint64_t size) {
  if (auto open = require_open(); !open) return open;
  // Mode 0 also extends the file to `size` but leaves the offset alone, so writes still start
  // where they would have. A size of 0 is skipped because fallocate rejects it.
  if (size == 0 || fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) return {};
  if (errno == EOPNOTSUPP) return {};
  return std::unexpected(failure("no room for the temporary file"));
}

std::expected<void, std::string> AnonymousFile::rewind() {
  if (auto open = require_open(); !open) return open;
  if (lseek(fd_, 0, SEEK_SET) < 0)
    return std::unexpected(failure("cannot rewind the temporary file"));
  return {};
}

// The mapping stays valid after `fd` is closed. Its length is fixed by fstat here: later growth is
// not seen, and the file must not shrink while mapped, as touching a page past its new end raises
// SIGBUS.
std::expected<ReadOnlyMapping, std::string> ReadOnlyMapping::of(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::unexpected(failure("cannot inspect the file"));
  const auto size = static_cast<std::size_t>(status.st_size);
  // mmap rejects a length of 0.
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

std::expected<AnonymousMemory, std::string> AnonymousMemory::reserve(std::size_t size) {
  if (size == 0) return AnonymousMemory();
  constexpr std::size_t huge = kHugePageBytes;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const bool large = size >= huge;
  const std::size_t unit = large ? huge : page;
  // Rounding up adds less than one unit and alignment at most one more, so this bound keeps both
  // sums below from wrapping.
  if (size > SIZE_MAX - 2 * unit) return std::unexpected(failure("cannot reserve memory", ENOMEM));
  const std::size_t mapped = (size + unit - 1) / unit * unit;
  // A huge page needs a 2 MiB boundary, which mmap does not promise: one more huge page is
  // mapped, and what lies outside the aligned part is given back at once.
  const std::size_t asked = large ? mapped + huge : mapped;
  void* area = mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return std::unexpected(failure("cannot reserve memory"));
  auto* start = static_cast<unsigned char*>(area);
  if (large) {
    const auto address = reinterpret_cast<std::uintptr_t>(area);
    // Distance to the next 2 MiB boundary, 0 if already on one. For 3 MiB, `mapped` is 4 MiB and
    // `asked` 6 MiB; an area starting 0.5 MiB past a boundary gives a head of 1.5 MiB and leaves a
    // tail of 0.5 MiB. The head is always under 2 MiB, so the tail is never empty.
    const std::size_t head = (huge - address % huge) % huge;
    if (head > 0) munmap(start, head);
    munmap(start + head + mapped, huge - head);
    start += head;
    // Without huge pages (turned off on this system) the memory is only slower to fill.
    (void)madvise(start, mapped, MADV_HUGEPAGE);
  }
  return AnonymousMemory(start, mapped, size);
}

AnonymousMemory::AnonymousMemory(AnonymousMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)) {}

AnonymousMemory& AnonymousMemory::operator=(AnonymousMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

AnonymousMemory::~AnonymousMemory() {
  release();
}

std::expected<void, int> AnonymousMemory::move_to(int fd, std::size_t count) && {
  // Whole huge pages: what is given back is never split from one that is still in use.
  constexpr std::size_t step = kHugePageBytes;
  // The local takes ownership, so its destructor frees whatever remains on each return, including
  // after a failed write.
  AnonymousMemory moving = std::move(*this);
  auto* at = static_cast<unsigned char*>(moving.data_);
  count = std::min(count, moving.size_);
  while (count > 0) {
    const std::size_t piece = std::min(step, count);
    if (auto written = write_fully(fd, {at, piece}); !written) return written;
    count -= piece;
    // The last huge page stays mapped for the destructor, so `data_` keeps pointing at owned
    // memory. With 5 MiB reserved and written, 6 MiB are mapped: two steps are unmapped here, and
    // the page holding the final 1 MiB goes at the end.
    if (piece == step && moving.mapped_ > step) {
      munmap(at, step);
      at += step;
      moving.data_ = at;
      moving.mapped_ -= step;
      moving.size_ -= step;
    } else {
      at += piece;
    }
  }
  return {};
}

void AnonymousMemory::release() noexcept {
  // Uses the rounded length, not `size_`. The members keep their old values, so the caller must
  // overwrite them or be ending the object's life.
  if (data_) munmap(data_, mapped_);
}

}  // namespace quorvin::shell
