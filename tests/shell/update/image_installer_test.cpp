#include "shell/update/image_installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shell/net/anonymous_file.hpp"

namespace quorvin::shell {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& content, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

fs::perms mode_of(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// Every path under `root`, relative to it, so a test sees anything written where it should not be.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.push_back(entry.path().lexically_relative(root).string());
  }
  std::ranges::sort(found);
  return found;
}

// Incompressible, so that cutting a compressed archive in half cuts into this data.
std::string noise(std::size_t size) {
  std::mt19937 random(7);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

struct Entry {
  enum Kind { kFile, kSymlink, kHardlink, kFolder };
  std::string name;
  std::string data;  // a file's content, or the path a link points to
  Kind kind = kFile;
};

struct ArchiveWriteFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

la_ssize_t append(archive*, void* out, const void* data, size_t size) {
  auto* bytes = static_cast<const unsigned char*>(data);
  static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), bytes, bytes + size);
  return static_cast<la_ssize_t>(size);
}

Bytes write_archive(const std::vector<Entry>& entries, int (*format)(archive*), bool compress) {
  Bytes out;
  std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_new());
  if (compress) archive_write_add_filter_gzip(writer.get());
  format(writer.get());
  EXPECT_EQ(archive_write_open(writer.get(), &out, nullptr, append, nullptr), ARCHIVE_OK);
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> header(archive_entry_new());
    archive_entry_set_pathname(header.get(), e.name.c_str());
    archive_entry_set_perm(header.get(), 0644);
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(header.get(), AE_IFREG);
        archive_entry_set_size(header.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(header.get(), AE_IFLNK);
        archive_entry_set_symlink(header.get(), e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(header.get(), AE_IFREG);
        archive_entry_set_hardlink(header.get(), e.data.c_str());
        break;
      case Entry::kFolder:
        archive_entry_set_filetype(header.get(), AE_IFDIR);
        break;
    }
    EXPECT_EQ(archive_write_header(writer.get(), header.get()), ARCHIVE_OK) << e.name;
    if (e.kind == Entry::kFile && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(writer.get(), e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
  }
  EXPECT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
  return out;
}

Bytes tar(const std::vector<Entry>& entries) {
  return write_archive(entries, archive_write_set_format_pax_restricted, false);
}
Bytes tar_gz(const std::vector<Entry>& entries) {
  return write_archive(entries, archive_write_set_format_pax_restricted, true);
}
Bytes gzip(const Bytes& data) {
  return write_archive({{"data", std::string(data.begin(), data.end())}},
                       archive_write_set_format_raw, true);
}

// A ustar hard link whose header still gives a size: libarchive reads it as a regular file that
// is also a link. Writers drop that size, so the block is made by hand.
Bytes sized_hardlink(const std::string& name, const std::string& target) {
  std::string block(512, '\0');
  const auto put = [&](std::size_t at, const std::string& text) {
    block.replace(at, text.size(), text);
  };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, "00000000003");
  put(136, "00000000000");
  put(148, "        ");  // the checksum counts its own field as spaces
  put(156, "1");
  put(157, target);
  put(257, std::string("ustar\0"
                       "00",
                       8));
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, std::string(checksum, 7) + " ");
  return Bytes(block.begin(), block.end());
}

// The installer reads an open file: `bytes` in one without a name, in memory, or in `folder`
// (on the image's file system, where the copy stays within it).
AnonymousFile staged(const Bytes& bytes, const fs::path& folder = {}) {
  auto file = folder.empty() ? AnonymousFile::create() : AnonymousFile::create_in(folder);
  EXPECT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(file->write_all(bytes).has_value());
  return std::move(*file);
}

using namespace std::string_literals;
const std::string kOld = "\177ELF old image\n"s;
// With NULs, high bytes and a CR LF, which a text-mode or C-string copy would spoil.
const std::string kNew = "\177ELF\x02\x01\x01\0\0\xff\xfe new image\r\n"s;

constexpr std::uint64_t kLimit = 1 << 20;

class ImageInstaller : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "image-installer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "a" / "b";
    fs::create_directories(folder_);
    image_ = folder_ / "Quorvin.AppImage";
    write_file(image_, kOld, fs::perms(0751));
  }
  void TearDown() override {
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }

  // The old image is as it was, and nothing else appeared.
  void expect_untouched() {
    EXPECT_EQ(read_file(image_), kOld);
    EXPECT_EQ(mode_of(image_), fs::perms(0751));
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"a", "a/b", "a/b/Quorvin.AppImage"}));
  }

  fs::path root_, folder_, image_;
};

// Copied file to file from the start of the staged file, whatever its offset: from memory
// (sendfile) or within the image's file system (copy_file_range), in one piece or in several.
TEST_F(ImageInstaller, ExecutableIsInstalledByteForByteWithTheOldMode) {
  const std::string big = "\177ELF" + noise(3 << 20);
  const struct {
    const char* what;
    std::string image;
    bool in_memory;
  } cases[] = {
      {"from memory", kNew, true},
      {"from the same file system", kNew, false},
      {"large, from memory", big, true},
      {"large, from the same file system", big, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(image_, kOld, fs::perms(0751));
    const AnonymousFile source = staged(bytes_of(c.image), c.in_memory ? fs::path() : root_);
    const auto result = install_image(source.fd(), image_.string(), c.image.size());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_file(image_), c.image);
    EXPECT_EQ(mode_of(image_), fs::perms(0751));
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"a", "a/b", "a/b/Quorvin.AppImage"}));
  }
}

// A staged file that cannot be read, or an image file that cannot take the copy (here it may
// grow to 64 KiB only: the copy stops short, then fails), leaves the old image and nothing else.
TEST_F(ImageInstaller, FailedCopiesLeaveTheOldImage) {
  const fs::path other = root_ / "write-only";
  write_file(other, kNew, fs::perms(0600));
  const int write_only = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  EXPECT_FALSE(install_image(write_only, image_.string(), kLimit).has_value());
  ::close(write_only);
  fs::remove(other);
  expect_untouched();

  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "from memory" : "from the same file system");
    const AnonymousFile source =
        staged(bytes_of("\177ELF" + noise(256 * 1024)), in_memory ? fs::path() : root_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      const rlimit small{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::_exit(install_image(source.fd(), image_.string(), kLimit).has_value() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the install went through";
    expect_untouched();
  }
}

TEST_F(ImageInstaller, ArchiveInstallsItsFirstRegularAppImage) {
  const std::string big = noise(300 * 1024);  // more than one read of the entry
  Bytes sized_link = sized_hardlink("y.AppImage", "app.AppImage");
  std::ranges::copy(tar({{"app.AppImage", kNew}}), std::back_inserter(sized_link));
  const struct Case {
    const char* what;
    Bytes archive;
    std::string installed;
  } cases[] = {
      {"after another file",
       tar_gz({{"README", "read me"}, {"app-1.2.AppImage", kNew}, {"app-1.3.AppImage", "later"}}),
       kNew},
      {"large", tar_gz({{"dist/app.AppImage", big}}), big},
      {"after links and a folder named like one",
       tar_gz({{"target", "not the image"},
               {"x.AppImage", "target", Entry::kSymlink},
               {"y.AppImage", "target", Entry::kHardlink},
               {"z.AppImage", "", Entry::kFolder},
               {"app.AppImage.sig", "a signature"},
               {"app.AppImage", kNew}}),
       kNew},
      {"after a hard link that reads as a regular file", gzip(sized_link), kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(image_, kOld, fs::perms(0751));
    const auto result = install_image(staged(c.archive).fd(), image_.string(), kLimit);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_file(image_), c.installed);
    EXPECT_EQ(mode_of(image_), fs::perms(0751));
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"a", "a/b", "a/b/Quorvin.AppImage"}));
  }
}

// The entry's name selects it and nothing more: its data lands at the image path only.
TEST_F(ImageInstaller, ArchiveNamesDecideNoPlace) {
  const std::string names[] = {"../../evil.AppImage", "../../../evil.AppImage",
                               (root_ / "evil.AppImage").string(), "a/b/../../evil.AppImage"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto result = install_image(staged(tar_gz({{name, kNew}})).fd(), image_.string(), kLimit);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_file(image_), kNew);
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"a", "a/b", "a/b/Quorvin.AppImage"}));
    EXPECT_FALSE(fs::exists(root_.parent_path() / "evil.AppImage"));
    EXPECT_FALSE(fs::exists("evil.AppImage"));
  }
}

TEST_F(ImageInstaller, RefusedContentLeavesTheOldImage) {
  Bytes truncated = tar_gz({{"app.AppImage", noise(200 * 1024)}});
  truncated.resize(truncated.size() / 2);  // fails while the new image is being written
  Bytes gzip_garbage = bytes_of("\x1f\x8b garbage that is not deflate data");
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"random bytes", bytes_of(noise(4096).replace(0, 1, "A"))},
      {"an ELF magic cut short", bytes_of("\177EL")},
      {"a shell script", bytes_of("#!/bin/sh\necho hi\n")},
      {"gzip magic over garbage", gzip_garbage},
      {"an archive without an image", tar_gz({{"README", "read me"}, {"app.AppImage.zsync", "z"}})},
      {"an archive with only a link to an image",
       tar_gz({{"app.AppImage", "/bin/sh", Entry::kSymlink}})},
      {"a truncated archive", truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = install_image(staged(c.bytes).fd(), image_.string(), kLimit);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    expect_untouched();
  }
}

// The limit holds for what an archive unpacks to, not only for the archive: a well-compressed
// image one byte over it is refused without writing anything.
TEST_F(ImageInstaller, ArchiveImageBeyondTheLimitIsRefused) {
  const std::string at_limit(kLimit, 'x');
  const Bytes over = tar_gz({{"app.AppImage", at_limit + "x"}});
  ASSERT_LT(over.size(), kLimit / 100);
  ASSERT_FALSE(install_image(staged(over).fd(), image_.string(), kLimit).has_value());
  expect_untouched();

  ASSERT_TRUE(
      install_image(staged(tar_gz({{"app.AppImage", at_limit}})).fd(), image_.string(), kLimit));
  EXPECT_EQ(read_file(image_), at_limit);
}

// A folder that someone else can change is not trusted with the next start's program.
TEST_F(ImageInstaller, FolderOthersCanWriteToIsRefused) {
  const struct {
    const char* what;
    fs::perms mode;
    bool other_owner;
    bool installed;
  } cases[] = {
      {"writable by everyone", fs::perms(0777), false, false},
      {"writable by everyone, sticky", fs::perms(01777), false, true},
      {"owned by another user", fs::perms(0755), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give the folder away
    write_file(image_, kOld, fs::perms(0751));
    fs::permissions(folder_, c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
    }
    const auto result = install_image(staged(bytes_of(kNew)).fd(), image_.string(), kLimit);
    if (c.other_owner) {
      ASSERT_EQ(::chown(folder_.c_str(), ::geteuid(), ::getegid()), 0);
    }
    fs::permissions(folder_, fs::perms(0755));
    EXPECT_EQ(result.has_value(), c.installed);
    EXPECT_EQ(read_file(image_), c.installed ? kNew : kOld);
    EXPECT_EQ(tree(folder_), std::vector<std::string>{"Quorvin.AppImage"});
  }
}

// A process killed while it writes the new image (SIGKILL: no handler runs) leaves the old image
// and nothing beside it.
TEST_F(ImageInstaller, AProcessKilledWhileInstallingLeavesNoFile) {
  const Bytes big = bytes_of("\177ELF" + std::string(128u << 20, 'n'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static_cast<void>(install_image(staged(big).fd(), image_.string(), big.size()));
    ::_exit(0);
  }
  // Killed once the child holds a file in the folder open, which it does only while writing.
  const auto writing = [&] {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
      const auto target = fs::read_symlink(fd.path(), error).string();
      if (target.starts_with(folder_.string() + "/") && !target.ends_with("/Quorvin.AppImage")) {
        return true;
      }
    }
    return false;
  };
  int status = 0;
  // A child that ends first (an install that failed at once) fails the test instead of hanging it.
  while (!writing() && ::waitpid(child, &status, WNOHANG) == 0) std::this_thread::yield();
  ::kill(child, SIGKILL);
  if (::waitpid(child, &status, 0) != child) {
    ASSERT_EQ(errno, ECHILD);  // reaped above
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "the install ended before it was killed";
  expect_untouched();
}

TEST_F(ImageInstaller, ImagePathMustBeARegularFileItself) {
  const fs::path real = folder_ / "real.AppImage";
  write_file(real, kOld, fs::perms(0755));
  const fs::path link = folder_ / "link.AppImage";
  fs::create_symlink("real.AppImage", link);
  const fs::path dangling = folder_ / "dangling.AppImage";
  fs::create_symlink("missing.AppImage", dangling);

  for (const fs::path& path : {link, dangling, folder_ / "missing.AppImage", folder_,
                               folder_ / "missing" / "x.AppImage"}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(install_image(staged(bytes_of(kNew)).fd(), path.string(), kLimit).has_value());
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), kOld);
  EXPECT_FALSE(fs::exists(folder_ / "missing.AppImage"));
  EXPECT_EQ(tree(folder_), (std::vector<std::string>{"Quorvin.AppImage", "dangling.AppImage",
                                                     "link.AppImage", "real.AppImage"}));
}

TEST_F(ImageInstaller, UnwritableFolderLeavesTheOldImage) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  fs::permissions(folder_, fs::perms(0555));
  EXPECT_FALSE(install_image(staged(bytes_of(kNew)).fd(), image_.string(), kLimit).has_value());
  fs::permissions(folder_, fs::perms(0755));
  expect_untouched();
}

}  // namespace
}  // namespace quorvin::shell
