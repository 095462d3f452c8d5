#include "desktop_updates/staging_sink.hpp"

#include <cstring>
#include <utility>

namespace quorvin::desktop_updates {

StagingSink::StagingSink(std::size_t bound) : bound_(bound) {
  worker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

// The worker stops and is joined first (the last member); what it has not hashed is dropped.
StagingSink::~StagingSink() = default;

bool StagingSink::start(std::optional<std::uint64_t> declared) {
  std::unique_lock lock(mutex_);
  // An earlier answer's body (an interim or redirected one) is dropped once the worker is idle;
  // it stays idle until something is published again, so the hash and the memory are ours here.
  wait_hashed(lock);
  if (failure_) return false;
  written_ = hashed_ = received_ = 0;
  hash_.restart();
  lock.unlock();
  memory_ = {};
  if (declared && *declared > bound_) return fail("the body is declared larger than its limit");
  auto reserved = shell::AnonymousMemory::reserve(declared ? *declared : bound_);
  if (!reserved) return fail(std::move(reserved.error()));
  memory_ = std::move(*reserved);
  return true;
}

bool StagingSink::write(std::span<const unsigned char> piece) {
  const auto room = memory_.bytes().size() - received_;
  if (piece.size() > room) return fail("the body is longer than it declared or than its limit");
  std::memcpy(memory_.bytes().data() + received_, piece.data(), piece.size());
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

shell::AnonymousMemory StagingSink::take_body() {
  received_ = 0;
  return std::exchange(memory_, {});
}

bool StagingSink::fail(std::string why) {
  std::scoped_lock lock(mutex_);
  if (!failure_) failure_ = std::move(why);
  return false;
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
    const auto to = written_;
    const bool skip = failure_.has_value() || stop.stop_requested();
    // The hash reads what was published, outside the lock: curl's thread goes on writing past it.
    lock.unlock();
    if (!skip) {
      hash_.update(memory_.bytes().subspan(static_cast<std::size_t>(from),
                                           static_cast<std::size_t>(to - from)));
    }
    lock.lock();
    hashed_ = to;
    changed_.notify_all();
  }
}

}  // namespace quorvin::desktop_updates
