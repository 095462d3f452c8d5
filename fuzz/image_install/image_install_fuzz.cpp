// Installs arbitrary bytes over an application image in a temporary folder (under /dev/shm when
// there is one, so that the installer's flushes cost nothing). The first input byte chooses how
// the rest arrives: as it is, gzip-compressed by the target (so that the tar reader sees valid
// gzip), behind an ELF magic, or as it is with the image's name a symbolic link. Afterwards the
// folder holds the image and nothing else: no staged file survives. An install that fails
// leaves the old image, its bytes and its mode; one that succeeds leaves a regular file with the
// old permission bits holding exactly the ELF bytes, or exactly the data of the archive's first
// regular ".AppImage" entry. A symbolic link is always refused and stays as it was.

#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/update/image_installer.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr std::string_view kOld = "the old image\n";
constexpr fs::perms kMode = fs::perms(0751);

void require(bool condition) {
  if (!condition) std::abort();
}

// A fresh folder for one input, removed with everything in it when the input is done (libFuzzer
// may end the process without running exit handlers).
class Folder {
 public:
  Folder() {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (root / "image-install-fuzz-XXXXXX").string();
    require(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Bytes gzip(std::span<const unsigned char> data) {
  z_stream stream{};
  require(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK);
  Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  require(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The data of the archive's first regular, unlinked ".AppImage" entry, read all at once.
std::optional<std::string> expected_image(std::span<const unsigned char> bytes) {
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  std::optional<std::string> image;
  if (archive_read_open_memory(reader, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (true) {
      const int status = archive_read_next_header(reader, &entry);
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) break;
      const char* name = archive_entry_pathname(entry);
      if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
          name == nullptr || !std::string_view(name).ends_with(".AppImage")) {
        continue;
      }
      std::string data;
      char buffer[4096];
      la_ssize_t got = 0;
      while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) {
        data.append(buffer, static_cast<std::size_t>(got));
      }
      if (got == 0) image = std::move(data);
      break;
    }
  }
  archive_read_free(reader);
  return image;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 4;
  const std::span<const unsigned char> rest(data + 1, size - 1);
  Bytes bytes;
  if (mode == 1) {
    bytes = gzip(rest);
  } else if (mode == 2) {
    bytes = {0x7f, 'E', 'L', 'F'};
    bytes.insert(bytes.end(), rest.begin(), rest.end());
  } else {
    bytes.assign(rest.begin(), rest.end());
  }

  const Folder folder;
  const fs::path image = folder.path() / "Quorvin.AppImage";
  const fs::path target = folder.path() / "target";
  std::ofstream(mode == 3 ? target : image, std::ios::binary) << kOld;
  fs::permissions(mode == 3 ? target : image, kMode);
  if (mode == 3) fs::create_symlink("target", image);

  // Small enough that the fuzzer reaches archives whose image passes it.
  constexpr std::uint64_t kLimit = 1 << 20;
  // The installer reads an open file, as the staged update is one.
  const int staged = memfd_create("staged", MFD_CLOEXEC);
  require(staged >= 0 &&
          write(staged, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  const auto installed = quorvin::shell::install_image(staged, image.string(), kLimit);
  close(staged);
  const auto names = entries(folder.path());
  if (mode == 3) {
    require(!installed && names.size() == 2 && fs::is_symlink(image));
    require(read_file(target) == kOld);
    return 0;
  }
  require(names.size() == 1 && names[0] == "Quorvin.AppImage");
  const auto status = fs::symlink_status(image);
  require(fs::is_regular_file(status) && (status.permissions() & fs::perms::all) == kMode);
  const std::string now = read_file(image);
  if (!installed) {
    require(now == kOld);
    return 0;
  }
  const bool elf = bytes.size() >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' &&
                   bytes[3] == 'F';
  if (elf) {
    require(now == std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else {
    const auto expected = expected_image(bytes);
    require(expected && now == *expected);
  }
  return 0;
}
