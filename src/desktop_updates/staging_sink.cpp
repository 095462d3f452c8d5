#include "desktop_updates/staging_sink.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvin::desktop_updates {
namespace {

// What one mapping covers at most: the hash goes on while the next windows are written.
constexpr std::uint64_t kMappedBytes = 4 * StagingSink::kWindowBytes;

// A read-only view of part of a file, for as long as this lives.
class MappedRange {
 public:
  MappedRange(int fd, std::uint64_t offset, std::size_t size)
      : size_(size),
        // Populated at once: one call maps pages the writer has just filled, instead of a fault
        // for every few of them.
        data_(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset))) {}
  ~MappedRange() {
    if (data_ != MAP_FAILED) munmap(data_, size_);
  }
  MappedRange(const MappedRange&) = delete;
  MappedRange& operator=(const MappedRange&) = delete;

  bool mapped() const { return data_ != MAP_FAILED; }
  std::span<const unsigned char> bytes() const {
    return {static_cast<const unsigned char*>(data_), size_};
  }

 private:
  std::size_t size_;
  void* data_;
};

}  // namespace

StagingSink::StagingSink(shell::AnonymousFile memory) : memory_(std::move(memory)) {
  worker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

// The worker stops and is joined first (the last member); what it has not hashed is dropped.
StagingSink::~StagingSink() = default;

bool StagingSink::start() {
  std::unique_lock lock(mutex_);
  // An earlier answer's body (an interim or redirected one) is dropped once the worker is idle;
  // it stays idle until something is published again, so the hash and the file are ours here.
  wait_hashed(lock);
  if (failure_) return false;
  written_ = hashed_ = received_ = 0;
  hash_.restart();
  lock.unlock();
  return ftruncate(memory_.fd(), 0) == 0 && memory_.rewind().has_value();
}

bool StagingSink::write(std::span<const unsigned char> piece) {
  if (auto written = memory_.write_all(piece); !written) {
    std::scoped_lock lock(mutex_);
    if (!failure_) failure_ = std::move(written.error());
    return false;
  }
  const auto window = received_ / kWindowBytes;
  received_ += piece.size();
  if (received_ / kWindowBytes != window) publish(received_ / kWindowBytes * kWindowBytes);
  return true;
}

std::expected<minisign::ContentHash::Digest, std::string> StagingSink::finish() {
  publish(received_);
  std::unique_lock lock(mutex_);
  wait_hashed(lock);
  if (failure_) return std::unexpected(*failure_);
  return hash_.finish();
}

void StagingSink::publish(std::uint64_t end) {
  std::scoped_lock lock(mutex_);
  written_ = end;
  changed_.notify_all();
}

void StagingSink::wait_hashed(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return hashed_ == written_; });
}

void StagingSink::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [&] { return written_ > hashed_; })) {
    const auto from = hashed_;
    const auto to = std::min(written_, from + kMappedBytes);
    const bool skip = failure_.has_value() || stop.stop_requested();
    // Mapping and hashing happen outside the lock: curl's thread goes on writing meanwhile.
    lock.unlock();
    auto failed = skip ? std::nullopt : hash_range(from, to);
    lock.lock();
    if (failed && !failure_) failure_ = std::move(failed);
    hashed_ = to;
    changed_.notify_all();
  }
}

std::optional<std::string> StagingSink::hash_range(std::uint64_t from, std::uint64_t to) {
  // A mapping starts on a page; `from` is on a window's start except after a short last one.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const auto start = from / page * page;
  const MappedRange range(memory_.fd(), start, static_cast<std::size_t>(to - start));
  if (!range.mapped()) {
    return std::string("cannot map the downloaded file: ") + std::strerror(errno);
  }
  hash_.update(range.bytes().subspan(static_cast<std::size_t>(from - start)));
  return std::nullopt;
}

}  // namespace quorvin::desktop_updates
