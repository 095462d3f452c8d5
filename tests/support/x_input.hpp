#pragma once

#include <string>

#include "shell/core/window.hpp"

namespace quorvin::testing {

// Clicks the middle of the element with this id with real X input (XTest, through xdotool),
// holding `keys` (xdotool key names, e.g. "ctrl"). Returns whether xdotool succeeded.
bool click_element(shell::Window& window, const std::string& id, const std::string& keys = "",
                   int button = 1);

}  // namespace quorvin::testing
