#pragma once

// The download's body kept in memory and hashed while it arrives: curl's thread copies each piece
// into private memory reserved for the body (the one copy of it that a download makes), and a
// second thread hashes what has been written, window by window, where it lies, so the hash
// overlaps the transfer without a copy of its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/minisign/minisign.hpp"
#include "shell/net/anonymous_file.hpp"
#include "shell/net/http_client.hpp"

namespace quorvin::desktop_updates {

class StagingSink final : public shell::BodySink {
 public:
  // The hashing thread is woken each time a window of this size is complete (and at the end),
  // not for every piece.
  static constexpr std::uint64_t kWindowBytes = 2 * 1024 * 1024;

  // Holds a body of at most `bound` bytes: its declared length, or `bound` itself for a body
  // that declares none, is reserved as its answer starts.
  explicit StagingSink(std::size_t bound);
  ~StagingSink() override;
  StagingSink(const StagingSink&) = delete;
  StagingSink& operator=(const StagingSink&) = delete;

  // Called from one thread (curl's); false once the body cannot be held.
  bool start(std::optional<std::uint64_t> declared) override;
  bool write(std::span<const unsigned char> piece) override;

  // Once the exchange is over: waits for the hash to catch up, and gives the digest of the body,
  // or why the body could not be held.
  std::expected<minisign::ContentHash::Digest, std::string> finish();
  // The body received; complete once finish() has given its digest.
  std::span<const unsigned char> body() const { return memory_.bytes().first(received_); }
  std::uint64_t received() const { return received_; }
  // The memory that holds the body, once finish() has given its digest; the sink holds no body
  // after it.
  shell::AnonymousMemory take_body();

 private:
  bool fail(std::string why);
  void publish(std::uint64_t end);
  void wait_hashed(std::unique_lock<std::mutex>& lock);
  void run(const std::stop_token& stop);

  std::size_t bound_;
  shell::AnonymousMemory memory_;  // replaced only while the hashing thread is idle
  minisign::ContentHash hash_;  // the hashing thread's while written_ > hashed_, else the caller's
  std::size_t received_ = 0;    // curl's thread's alone

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t written_ = 0;  // the bytes of the body the hashing thread may read
  std::uint64_t hashed_ = 0;
  std::optional<std::string> failure_;
  std::jthread worker_;  // last: it stops and joins before the members it uses go
};

}  // namespace quorvin::desktop_updates
