#pragma once

// Composes the content security policies of the embedded pages for a service origin. Usable at
// compile time, which is how the built-in policies are made.

#include <array>
#include <string>
#include <string_view>

namespace quorvin::config {

enum class PolicyKind { Production, Development };

constexpr std::string compose_policy(std::string_view service_origin, PolicyKind kind) {
  // Development builds may also talk to services on the loopback interface.
  constexpr std::string_view kLoopback =
      " http://localhost:* http://127.0.0.1:* http://[::1]:*"
      " https://localhost:* https://127.0.0.1:* https://[::1]:*";
  std::string policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; ";
  policy += "connect-src ";
  policy += service_origin;
  if (kind == PolicyKind::Development) policy += kLoopback;
  policy += "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return policy;
}

}  // namespace quorvin::config
