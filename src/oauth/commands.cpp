#include "oauth/commands.hpp"

namespace quorvin::oauth {

// The sign-in store does not exist yet: both commands answer that its callbacks are unavailable.

std::expected<void, std::string> open_native_oauth(const std::string&, shell::Window&,
                                                   PendingDeepLinks&) {
  return std::unexpected(std::string(kCallbacksUnavailable));
}

std::expected<std::optional<std::string>, std::string> read_native_oauth_callback(
    const std::string&, shell::Window&, PendingDeepLinks&) {
  return std::unexpected(std::string(kCallbacksUnavailable));
}

}  // namespace quorvin::oauth
