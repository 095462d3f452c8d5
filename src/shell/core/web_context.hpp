#pragma once

#include <expected>
#include <string>

#include "shell/core/context.hpp"
#include "shell/foundation/gobject.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvin::shell {

// The one web context of the application: persistent website data under the user's data and
// cache folders (named by the identifier), the asset scheme, and a trusted test certificate when
// the build carries one.
std::expected<GObjectPtr<WebKitWebContext>, std::string> create_web_context(const Context& context);

}  // namespace quorvin::shell
