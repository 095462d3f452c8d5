/*
 * Turns an element id into a real pointer click: script in the page finds the element's centre,
 * then one xdotool command moves the pointer there, relative to the X window, and clicks.
 */
#include "support/x_input.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "support/app_harness.hpp"
// After the other headers: Xlib's macros would break them.
#include <gdk/gdkx.h>

namespace quorvin::testing {

bool click_element(shell::Window& window, const std::string& id, const std::string& keys,
                   int button) {
  // dump() quotes and escapes the id as a JavaScript string literal; the result is the centre as
  // [x, y].
  const nlohmann::json rect =
      evaluate(window, "(() => { const r = document.getElementById(" + nlohmann::json(id).dump() +
                           ").getBoundingClientRect(); return [r.x + r.width / 2, "
                           "r.y + r.height / 2]; })()");
  if (!rect.is_array()) return false;
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window.gtk_window()));
  // Fractions are cut off: a centre at 22.5 is sent as 22.
  std::string command = "xdotool mousemove --window " + std::to_string(xid) + " " +
                        std::to_string(rect[0].get<int>()) + " " +
                        std::to_string(rect[1].get<int>());
  if (!keys.empty()) command += " keydown " + keys;
  command += " click " + std::to_string(button);
  if (!keys.empty()) command += " keyup " + keys;
  return std::system(command.c_str()) == 0;
}

}  // namespace quorvin::testing
