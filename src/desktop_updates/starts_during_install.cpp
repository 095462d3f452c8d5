#include "desktop_updates/starts_during_install.hpp"

#include <glib.h>

#include <utility>
#include <variant>

#include "desktop_updates/staged_update.hpp"

namespace quorvin::desktop_updates {
namespace {

bool install_holds_exit(shell::AppHandle app) {
  auto* staged = app.try_state<StagedUpdate>();
  if (!staged) return false;
  auto state = staged->state().lock();
  return state && std::holds_alternative<Installing>(**state);
}

void spawn(const std::string& image, const DeferredStart& start) {
  std::vector<char*> argv{const_cast<char*>(image.c_str())};
  for (std::size_t i = 1; i < start.argv.size(); ++i) {
    argv.push_back(const_cast<char*>(start.argv[i].c_str()));
  }
  argv.push_back(nullptr);
  // Not reaped by us: GLib leaves the new process to the system, and this one is ending.
  for (const char* folder : {start.cwd.c_str(), static_cast<const char*>(nullptr)}) {
    if (g_spawn_async(folder, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                      nullptr)) {
      return;
    }
  }
}

}  // namespace

bool defer_start_during_install(shell::AppHandle app, const std::vector<std::string>& argv,
                                const std::string& cwd) {
  auto* deferred = app.try_state<DeferredStarts>();
  if (!deferred || !install_holds_exit(app)) return false;
  auto starts = deferred->starts().lock();
  if (starts && (*starts)->size() < kMaxDeferredStarts) {
    (*starts)->push_back(DeferredStart{argv, cwd});
  }
  return true;
}

void start_deferred(shell::AppHandle app) {
  auto* deferred = app.try_state<DeferredStarts>();
  if (!deferred) return;
  std::vector<DeferredStart> starts;
  if (auto kept = deferred->starts().lock()) starts = std::exchange(**kept, {});
  for (const auto& start : starts) spawn(deferred->image(), start);
}

}  // namespace quorvin::desktop_updates
