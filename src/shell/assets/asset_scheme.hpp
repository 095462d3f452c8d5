#pragma once

// The asset scheme: answers requests for "<scheme>://localhost/..." from the embedded asset table.

#include <string>

#include "shell/assets/asset_table.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvin::shell {

// Registers the scheme on `context`. HTML answers carry `policy`, extended with the table's
// hashes, as their Content-Security-Policy. `assets` must outlive the web context. Main thread.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets, std::string policy,
                           const std::string& scheme);

}  // namespace quorvin::shell
