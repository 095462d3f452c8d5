#pragma once

// A temporary file without a name: nothing in the file system ever points at it, so no other
// process can find it there, and it disappears with its last descriptor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace quorvin::shell {

class AnonymousFile {
 public:
  // In memory (memfd); in the temporary folder (g_get_tmp_dir) where memfd is not available.
  static std::expected<AnonymousFile, std::string> create();
  // Unnamed (O_TMPFILE) in `folder`, and never to be linked into it.
  static std::expected<AnonymousFile, std::string> create_in(const std::filesystem::path& folder);

  AnonymousFile(AnonymousFile&& other) noexcept;
  AnonymousFile& operator=(AnonymousFile&& other) noexcept;
  AnonymousFile(const AnonymousFile&) = delete;
  AnonymousFile& operator=(const AnonymousFile&) = delete;
  ~AnonymousFile();

  // At the current offset.
  std::expected<void, std::string> write_all(std::span<const unsigned char> data);
  // Allocates room for `size` bytes in its file system, so that writing them cannot run out of
  // room half-way: fails when the file system has no room for them; a file system that cannot
  // allocate ahead leaves it to the writes.
  std::expected<void, std::string> make_room(std::uint64_t size);
  // Back to the start, for reading what was written.
  std::expected<void, std::string> rewind();

  // Borrowed; -1 once moved from.
  int fd() const noexcept { return fd_; }

 private:
  explicit AnonymousFile(int fd) noexcept : fd_(fd) {}
  std::expected<void, std::string> require_open() const;

  int fd_ = -1;
};

// A file mapped read-only as a whole, for as long as this lives: its bytes without a copy.
class ReadOnlyMapping {
 public:
  // The file as it is now; an empty file gives no bytes.
  static std::expected<ReadOnlyMapping, std::string> of(int fd);

  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping();

  std::span<const unsigned char> bytes() const noexcept {
    return {static_cast<const unsigned char*>(data_), size_};
  }

 private:
  ReadOnlyMapping(void* data, std::size_t size) noexcept : data_(data), size_(size) {}

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Private memory of this process, reserved up front and backed only as it is first written: for
// bytes that must reach no file, not even one in memory. A reservation of 2 MiB or more asks for
// transparent huge pages, so that filling and freeing it costs a fault and a free per 2 MiB
// rather than per 4 KiB page (a memory file gets 4 KiB pages wherever shared-memory huge pages
// are off, the kernel's default).
class AnonymousMemory {
 public:
  // `size` bytes, zero until written; none for 0.
  static std::expected<AnonymousMemory, std::string> reserve(std::size_t size);

  AnonymousMemory() noexcept = default;
  AnonymousMemory(AnonymousMemory&& other) noexcept;
  AnonymousMemory& operator=(AnonymousMemory&& other) noexcept;
  AnonymousMemory(const AnonymousMemory&) = delete;
  AnonymousMemory& operator=(const AnonymousMemory&) = delete;
  ~AnonymousMemory();

  // All that was reserved.
  std::span<unsigned char> bytes() const noexcept {
    return {static_cast<unsigned char*>(data_), size_};
  }

  // Writes the first `count` bytes to `fd` at its offset and gives the memory back as it goes,
  // so that the memory and the file's page cache never both hold the whole; afterwards, whether
  // it succeeded or not, nothing is left. The errno of a write that fails.
  std::expected<void, int> move_to(int fd, std::size_t count) &&;

 private:
  AnonymousMemory(void* data, std::size_t mapped, std::size_t size) noexcept
      : data_(data), mapped_(mapped), size_(size) {}
  void release() noexcept;

  void* data_ = nullptr;
  std::size_t mapped_ = 0;  // `size_` rounded up to whole pages
  std::size_t size_ = 0;
};

}  // namespace quorvin::shell
