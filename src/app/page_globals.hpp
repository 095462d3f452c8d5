#pragma once

#include <string>
#include <string_view>

namespace quorvin {

// The script that defines window.__QUORVIN_VARNOK_NATIVE__, the native features the shell offers.
std::string native_features_script(std::string_view platform, std::string_view version, bool oauth,
                                   bool push, bool desktop_notifications);

// The script that defines window.__QUORVIN_STARTUP__ for the startup page: the dashboard URL
// (serialised by the URL parser) and the startup catalog text, inserted as it is.
std::string startup_global_script(std::string_view dashboard, std::string_view catalog);

}  // namespace quorvin
