// The anonymous file keeps what is written, never shows a name in the file system, and owns its
// descriptor alone; anonymous memory moves to a file whole.

#include "shell/net/anonymous_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/net/temp_folder.hpp"

namespace quorvin::shell {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> pattern(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return bytes;
}

std::string link_of(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// Whether no page of `bytes` is mapped any more.
bool unmapped(std::span<const unsigned char> bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t at = 0; at < bytes.size(); at += page) {
    unsigned char resident = 0;
    // mincore fails with ENOMEM for a range that is not mapped.
    if (mincore(const_cast<unsigned char*>(bytes.data()) + at, 1, &resident) == 0 ||
        errno != ENOMEM) {
      return false;
    }
  }
  return true;
}

// What the file holds from its current offset on.
std::vector<unsigned char> rest_of(int fd) {
  std::vector<unsigned char> bytes;
  unsigned char piece[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    bytes.insert(bytes.end(), piece, piece + got);
  }
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(AnonymousFile, KeepsWhatIsWrittenWithoutAName) {
  const testing::TempFolder folder("anonymous-file");
  struct Case {
    const char* name;
    std::function<std::expected<AnonymousFile, std::string>()> create;
  };
  const Case cases[] = {
      {"in memory, or in the temporary folder", [] { return AnonymousFile::create(); }},
      {"unnamed in a folder", [&] { return AnonymousFile::create_in(folder.path()); }},
  };
  // More than one read or write at a time moves.
  const auto data = pattern(300 * 1024 + 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = c.create();
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(file->write_all(data).has_value());
    ASSERT_TRUE(file->write_all({}).has_value());

    EXPECT_TRUE(folder.empty());
    EXPECT_TRUE(link_of(file->fd()).ends_with("(deleted)")) << link_of(file->fd());
    // Not even linkat through /proc can give it a name.
    const fs::path target = folder.path() / "named";
    const std::string self = "/proc/self/fd/" + std::to_string(file->fd());
    EXPECT_NE(linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW), 0);
    EXPECT_TRUE(folder.empty());
    EXPECT_TRUE(fcntl(file->fd(), F_GETFD) & FD_CLOEXEC) << "inherited by child processes";

    EXPECT_TRUE(rest_of(file->fd()).empty()) << "the offset is where the writing stopped";

    ASSERT_TRUE(file->rewind().has_value());
    EXPECT_EQ(rest_of(file->fd()), data);
  }
}

TEST(AnonymousFile, OneOwnerClosesTheDescriptorOnce) {
  auto created = AnonymousFile::create();
  ASSERT_TRUE(created.has_value());
  const int fd = created->fd();
  {
    AnonymousFile moved = std::move(*created);
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_EQ(created->fd(), -1);
    EXPECT_FALSE(created->write_all(pattern(1)).has_value());
    EXPECT_FALSE(created->rewind().has_value());

    auto other = AnonymousFile::create();
    ASSERT_TRUE(other.has_value());
    const int replaced = other->fd();
    *other = std::move(moved);
    EXPECT_FALSE(is_open(replaced)) << "the descriptor it held before was not closed";
    EXPECT_EQ(other->fd(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  auto missing = AnonymousFile::create_in("/nonexistent/folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// The memory reaches the file whole and in order, whatever its size against the 2 MiB pieces it is
// given back in, and holds nothing afterwards, also when the write fails.
TEST(AnonymousMemory, MovesToAFileWholeAndHoldsNothingAfterwards) {
  constexpr std::size_t huge = std::size_t{2} << 20;
  const testing::TempFolder folder("anonymous-memory");
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, huge, huge * 3 + 5}) {
    SCOPED_TRACE(size);
    auto memory = AnonymousMemory::reserve(size);
    ASSERT_TRUE(memory.has_value()) << memory.error();
    ASSERT_EQ(memory->bytes().size(), size);
    const auto bytes = pattern(size);
    std::ranges::copy(bytes, memory->bytes().begin());
    auto file = AnonymousFile::create_in(folder.path());
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(file->make_room(size).has_value());
    const auto reserved = memory->bytes();
    ASSERT_TRUE(std::move(*memory).move_to(file->fd(), size).has_value());
    EXPECT_TRUE(memory->bytes().empty());
    EXPECT_TRUE(unmapped(reserved));
    ASSERT_TRUE(file->rewind().has_value());
    EXPECT_EQ(rest_of(file->fd()), bytes);
  }

  auto memory = AnonymousMemory::reserve(huge * 2);
  ASSERT_TRUE(memory.has_value()) << memory.error();
  const auto reserved = memory->bytes();
  const auto failed = std::move(*memory).move_to(-1, huge * 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EBADF);
  EXPECT_TRUE(memory->bytes().empty());
  EXPECT_TRUE(unmapped(reserved));
}

}  // namespace
}  // namespace quorvin::shell
