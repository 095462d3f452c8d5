#include "desktop_updates/staging_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quorvin::desktop_updates {

StagingSink::StagingSink(shell::AnonymousFile memory) : memory_(std::move(memory)) {
  filling_.reserve(kBatchBytes);
  free_.resize(kBatches - 1);
  for (auto& batch : free_) batch.reserve(kBatchBytes);
  worker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

// The worker stops and is joined first (the last member); batches still queued are dropped.
StagingSink::~StagingSink() = default;

bool StagingSink::start() {
  {
    std::unique_lock lock(mutex_);
    // An earlier answer's body (an interim or redirected one) is dropped, once written.
    wait_idle(lock);
    if (failure_) return false;
  }
  // The worker is idle until the next batch, so the hash and the file are this thread's.
  filling_.clear();
  hash_.restart();
  received_ = 0;
  return ftruncate(memory_.fd(), 0) == 0 && memory_.rewind().has_value();
}

bool StagingSink::write(std::span<const unsigned char> piece) {
  received_ += piece.size();
  while (!piece.empty()) {
    const auto take = std::min(kBatchBytes - filling_.size(), piece.size());
    filling_.insert(filling_.end(), piece.begin(), piece.begin() + static_cast<long>(take));
    piece = piece.subspan(take);
    if (filling_.size() < kBatchBytes) continue;
    std::unique_lock lock(mutex_);
    hand_over();
    // Waits for a batch only when all are out: the memory this sink holds stays bounded.
    changed_.wait(lock, [&] { return !free_.empty(); });
    filling_ = std::move(free_.back());
    free_.pop_back();
    if (failure_) return false;
  }
  return true;
}

std::expected<minisign::ContentHash::Digest, std::string> StagingSink::finish() {
  {
    std::unique_lock lock(mutex_);
    if (!filling_.empty()) hand_over();
    wait_idle(lock);
    if (failure_) return std::unexpected(*failure_);
  }
  return hash_.finish();
}

// Under the lock: the batch being filled goes to the worker, an empty one takes its place.
void StagingSink::hand_over() {
  full_.push_back(std::move(filling_));
  filling_ = Batch();
  ++out_;
  changed_.notify_all();
}

void StagingSink::wait_idle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return out_ == 0; });
  // The batch handed over last is back among the free ones.
  if (filling_.capacity() == 0 && !free_.empty()) {
    filling_ = std::move(free_.back());
    free_.pop_back();
  }
}

void StagingSink::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [&] { return !full_.empty(); })) {
    Batch batch = std::move(full_.front());
    full_.pop_front();
    const bool skip = failure_.has_value() || stop.stop_requested();
    // Hashing and writing happen outside the lock: curl's thread fills the next batch meanwhile.
    lock.unlock();
    std::optional<std::string> failed;
    if (!skip) {
      hash_.update(batch);
      if (auto written = memory_.write_all(batch); !written) failed = std::move(written.error());
    }
    batch.clear();
    lock.lock();
    if (failed && !failure_) failure_ = std::move(failed);
    free_.push_back(std::move(batch));
    --out_;
    changed_.notify_all();
  }
}

}  // namespace quorvin::desktop_updates
