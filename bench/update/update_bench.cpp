// One download, verification and staging of an update artefact through the updater's own code
// path, as the update task runs it. Prints the staged size and the peak memory the pipeline adds
// to the process: resident memory (the download waits in the process's own memory until it is
// verified) plus what it holds in anonymous memory files (where a verified update stays when the
// temporary folder cannot take it), sampled as it runs; bench/update/run times it against curl
// writing the file plus minisign -V.
//
//   update_bench URL PUBKEY_FILE SIGNATURE_FILE VERSION [CERT_FILE]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/minisign/minisign.hpp"
#include "desktop_updates/download.hpp"

namespace {

using namespace quorvin;

std::string read_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Resident memory plus the bytes held in anonymous memory files, in KiB.
long memory_in_use_kib() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  long total = resident * (sysconf(_SC_PAGESIZE) / 1024);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (!std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("/memfd:")) {
      continue;
    }
    struct stat status {};
    if (stat(entry.path().c_str(), &status) == 0) total += status.st_size / 1024;
  }
  return total;
}

// The highest memory_in_use_kib() seen while it lives. Every 10 ms: the peak (the whole artefact
// in memory until it is written to the unnamed file) holds for longer than that, and each sample
// reads /proc (about 25 system calls), which every 2 ms cost this process 5% of its CPU time.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), memory_in_use_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~PeakSampler() { finish(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<long> peak_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s URL PUBKEY_FILE SIGNATURE_FILE VERSION [CERT_FILE]\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  desktop_updates::UpdateRecord record{argv[4], argv[1], base64(read_text(argv[3])),
                                       base64(read_text(argv[2])), ""};
  const std::optional<std::string> certificate =
      argc > 5 ? std::optional<std::string>(argv[5]) : std::nullopt;
  shell::CancelSource cancel;
  // The pipeline alone: a running shell has its libraries loaded already.
  const long at_start = memory_in_use_kib();
  PeakSampler sampler;
  const auto start = std::chrono::steady_clock::now();
  auto staged = desktop_updates::download_verified(record, {}, certificate, cancel.token());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const long peak = sampler.finish();
  if (!staged) {
    std::fprintf(stderr, "update_bench: %s: %s\n", staged.error().message.c_str(),
                 staged.error().cause.c_str());
    return 1;
  }
  struct stat status {};
  fstat(staged->fd(), &status);
  // What the pipeline adds to a process that has its libraries loaded, as a running shell has.
  std::printf("staged %lld bytes in %.3f s, peak memory %ld KiB (%ld KiB before it started)\n",
              static_cast<long long>(status.st_size), elapsed.count(), peak - at_start, at_start);
  return 0;
}
