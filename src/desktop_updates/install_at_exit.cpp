#include "desktop_updates/install_at_exit.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/minisign/minisign.hpp"
#include "desktop_updates/rules.hpp"
#include "desktop_updates/staged_update.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/update/image_installer.hpp"

namespace quorvin::desktop_updates {
namespace {

std::expected<void, std::string> install(Ready& staged) {
  auto bytes = [&] {
    // Closed once read: the anonymous file vanishes.
    shell::AnonymousFile file = std::move(staged.file);
    return file.read_to_end(kMaxUpdateBytes + 1);
  }();
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kMaxUpdateBytes)
    return std::unexpected(std::string("the staged update grew"));
  const UpdateRecord& record = staged.record;
  if (auto verified =
          minisign::verify_artifact(record.pubkey, record.signature, record.version, *bytes);
      !verified) {
    return verified;
  }
  return shell::install_image(*bytes, record.image, kMaxUpdateBytes);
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
  const auto finish = [weak = app.weak()](bool installed) {
    if (!installed) std::fprintf(stderr, "%s\n", std::string(kInstallIncomplete).c_str());
    if (auto running = weak.lock()) running->exit(0);
  };
  if (!runtime) {
    finish(false);
    return;
  }
  (*runtime)->detach_blocking(
      [staged = std::move(*ready), finish]() mutable { finish(install(staged).has_value()); });
}

}  // namespace quorvin::desktop_updates
