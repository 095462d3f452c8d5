/*
 * Connects on the first call and keeps the outcome, failure included, in the application's managed
 * state for later calls.
 */
#include "shell/desktop/application_bus.hpp"

#include <utility>

#include "shell/foundation/main_thread.hpp"

namespace quorvin::shell {
namespace {

struct ApplicationBus {
  std::expected<GObjectPtr<GDBusConnection>, std::string> connection;
};

}  // namespace

SessionBus application_session_bus(AppHandle app) {
  require_main_thread("application_session_bus");
  const auto* bus = app.try_state<ApplicationBus>();
  if (!bus) {
    app.manage(ApplicationBus{connect_session_bus()});
    bus = &app.state<ApplicationBus>();
  }
  if (!bus->connection) return std::unexpected(bus->connection.error());
  // Borrowed from the managed state: a caller that keeps it takes its own reference.
  return bus->connection->get();
}

}  // namespace quorvin::shell
