/*
 * Looks for a GPU render node this user can open and, where there is none, switches off the web
 * engine's GPU paths. The answer is worked out once, so the process-wide step and the per-view
 * step agree.
 */
#include "shell/core/rendering.hpp"

#include <unistd.h>

#include <string>

namespace quorvin::shell {
namespace {

bool has_render_node() {
  GDir* folder = g_dir_open("/dev/dri", 0, nullptr);
  if (!folder) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(folder)) {
    const std::string path = std::string("/dev/dri/") + name;
    // A node that exists but is closed to this user counts as none, and the search goes on to the
    // next.
    if (g_str_has_prefix(name, "renderD") && access(path.c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  g_dir_close(folder);
  return found;
}

}  // namespace

bool renders_in_software() {
  // The machine's devices do not change under a running shell.
  static const bool software = !has_render_node();
  return software;
}

void prepare_rendering() {
  if (renders_in_software()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

void choose_rendering_mode(WebKitWebView* view) {
  if (!renders_in_software()) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace quorvin::shell
