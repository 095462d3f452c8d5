#pragma once

// The download's body kept in memory and hashed while it arrives: curl's thread only copies each
// piece into a batch; a second thread hashes each full batch and appends it to the memory file,
// so the hash and the memory file's writes overlap the transfer instead of following each piece.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/minisign/minisign.hpp"
#include "shell/net/anonymous_file.hpp"
#include "shell/net/http_client.hpp"

namespace quorvin::desktop_updates {

class StagingSink final : public shell::BodySink {
 public:
  // The batch handed to the hashing thread, and how many are held at most (the memory bound on
  // top of the memory file: kBatchBytes * kBatches).
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  static constexpr std::size_t kBatches = 4;

  explicit StagingSink(shell::AnonymousFile memory);
  ~StagingSink() override;
  StagingSink(const StagingSink&) = delete;
  StagingSink& operator=(const StagingSink&) = delete;

  // Called from one thread (curl's); false once the memory file could not take a batch.
  bool start() override;
  bool write(std::span<const unsigned char> piece) override;

  // Once the exchange is over: waits for the batches handed over, and gives the digest of the
  // body, or why the memory file failed.
  std::expected<minisign::ContentHash::Digest, std::string> finish();
  shell::AnonymousFile& memory() { return memory_; }
  std::uint64_t received() const { return received_; }

 private:
  using Batch = std::vector<unsigned char>;

  void hand_over();
  void wait_idle(std::unique_lock<std::mutex>& lock);
  void run(const std::stop_token& stop);

  shell::AnonymousFile memory_;
  minisign::ContentHash hash_;  // the hashing thread's while batches are out, else the caller's
  Batch filling_;               // curl's thread's alone
  std::uint64_t received_ = 0;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Batch> full_;   // handed over, in order
  std::vector<Batch> free_;  // emptied, to be filled again
  std::size_t out_ = 0;      // handed over and not yet written
  std::optional<std::string> failure_;
  std::jthread worker_;  // last: it stops and joins before the members it uses go
};

}  // namespace quorvin::desktop_updates
