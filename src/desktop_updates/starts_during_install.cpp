/*
 * Keeps the starts that arrive during an install in a lock-guarded list and makes them again at
 * the end. defer_start_during_install adds to the list only while the staged update's state is
 * Installing; start_deferred empties it and spawns the image once per entry. Both do nothing when
 * no DeferredStarts is managed.
 */
#include "desktop_updates/starts_during_install.hpp"

#include <glib.h>

#include <array>
#include <utility>
#include <variant>

#include "config/config.hpp"
#include "desktop_updates/staged_update.hpp"
#include "shell/desktop/deep_link.hpp"

namespace quorvin::desktop_updates {
namespace {

bool install_holds_exit(shell::AppHandle app) {
  auto* staged = app.try_state<StagedUpdate>();
  if (!staged) return false;
  auto state = staged->state().lock();
  return state && std::holds_alternative<Installing>(**state);
}

void spawn(const std::string& image, const DeferredStart& start) {
  std::array<char*, 3> argv{const_cast<char*>(image.c_str()), const_cast<char*>(start.link.c_str()),
                            nullptr};
  // Not reaped by us: GLib leaves the new process to the system, and this one is ending.
  g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

bool defer_start_during_install(shell::AppHandle app, const std::vector<std::string>& argv) {
  auto* deferred = app.try_state<DeferredStarts>();
  if (!deferred || !install_holds_exit(app)) return false;
  const std::array schemes{std::string(config::kDeepLinkScheme)};
  auto link = shell::deep_link_from_second_instance(argv, schemes);
  if (!link) return true;
  auto starts = deferred->starts().lock();
  // At the limit the newest start is dropped and the earlier ones stay; the caller still gets
  // true.
  if (starts && (*starts)->size() < kMaxDeferredStarts) {
    (*starts)->push_back(DeferredStart{std::string(link->href())});
  }
  return true;
}

void start_deferred(shell::AppHandle app) {
  auto* deferred = app.try_state<DeferredStarts>();
  if (!deferred) return;
  std::vector<DeferredStart> starts;
  // Emptied under the lock, so a second call finds nothing to start, and the lock is released
  // before the first spawn.
  if (auto kept = deferred->starts().lock()) starts = std::exchange(**kept, {});
  for (const auto& start : starts) spawn(deferred->image(), start);
}

}  // namespace quorvin::desktop_updates
