#include "desktop_updates/install_at_exit.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/minisign/minisign.hpp"
#include "desktop_updates/download.hpp"
#include "desktop_updates/rules.hpp"
#include "desktop_updates/staged_update.hpp"
#include "shell/foundation/fault.hpp"
#include "shell/net/anonymous_file.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/update/image_installer.hpp"

namespace quorvin::desktop_updates {
namespace {

// BLAKE2b of the staged file, read from its start in pieces, without moving its offset.
struct StagedHash {
  minisign::ContentHash::Digest digest;
  std::uint64_t size = 0;
};

std::expected<StagedHash, std::string> hash_staged(int fd, std::uint64_t max_bytes) {
  minisign::ContentHash hash;
  std::vector<unsigned char> piece(1 << 20);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t got = pread(fd, piece.data(), piece.size(), static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string("cannot read the staged file"));
    if (got == 0) return StagedHash{hash.finish(), size};
    size += static_cast<std::uint64_t>(got);
    if (size > max_bytes) return std::unexpected(std::string("the staged file grew"));
    hash.update(std::span(piece).first(static_cast<std::size_t>(got)));
  }
}

// The staged bytes are verified again and then copied to the image file by file; they never sit
// whole in this process's heap (a legacy signature, which signs the bytes themselves, not their
// hash, maps the file). Nobody else holds the unnamed file, so the bytes copied are those verified.
std::expected<void, std::string> install(Ready& staged) {
  // Closed at the end: the anonymous file vanishes.
  shell::AnonymousFile file = std::move(staged.file);
  auto hashed = hash_staged(file.fd(), kMaxUpdateBytes);
  if (!hashed) return std::unexpected(hashed.error());
  if (auto verified = verify_hashed_file(staged.record, hashed->digest, file.fd()); !verified) {
    return verified;
  }
  return shell::install_image(file.fd(), staged.record.image, kMaxUpdateBytes);
}

// Takes the staged update when the user's exit finds one; nullopt lets the exit proceed.
std::optional<Ready> take_staged(shell::AppHandle app, shell::ExitRequestedEvent& request) {
  auto* staged = app.try_state<StagedUpdate>();
  if (!staged) return std::nullopt;
  auto state = staged->state().lock();
  if (!state) return std::nullopt;
  if (std::holds_alternative<Installing>(**state)) {
    request.prevent();
    return std::nullopt;
  }
  if (!std::holds_alternative<Ready>(**state)) return std::nullopt;
  Ready ready = std::move(std::get<Ready>(**state));
  **state = Installing{};
  request.prevent();
  return ready;
}

}  // namespace

void on_app_event(shell::AppHandle app, shell::RunEvent& event) {
  auto* request = std::get_if<shell::ExitRequestedEvent>(&event);
  // The program's own exit (with a code) proceeds; that is also how the install ends.
  if (!request || request->code()) return;
  auto ready = take_staged(app, *request);
  if (!ready) return;
  auto runtime = app.runtime();
  const auto finish = [weak = app.weak()](std::expected<void, std::string> installed) {
    if (!installed) {
      std::fprintf(stderr, "%s\n", std::string(kInstallIncomplete).c_str());
      shell::log_cause("update install", "the install did not complete", installed.error());
    }
    if (auto running = weak.lock()) running->exit(0);
  };
  if (!runtime) {
    finish(std::unexpected(runtime.error()));
    return;
  }
  (*runtime)->detach_blocking(
      [staged = std::move(*ready), finish]() mutable { finish(install(staged)); });
}

}  // namespace quorvin::desktop_updates
