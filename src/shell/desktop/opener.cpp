#include "shell/desktop/opener.hpp"

#include <gio/gio.h>

namespace quorvin::shell {

void open_with_default_handler(const std::string& uri) {
  // Opening a link only changes what the user sees; a failure has nobody to go to, so no
  // completion callback is given and its error is dropped with the task.
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quorvin::shell
