#include "shell/desktop/opener.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/foundation/barrier.hpp"
#include "shell/foundation/fault.hpp"
#include "shell/foundation/gobject.hpp"
#include "shell/foundation/main_thread.hpp"

namespace quorvin::shell {
namespace {

// What a launch needs once it has completed.
struct Launch {
  std::string uri;
  OpenDone done;  // may be empty
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  barrier("the opener's launch result", [&] {
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
      if (launch->done) launch->done({});
      return;
    }
    std::string cause = without_address(error ? error->message : "the launch failed", launch->uri);
    // A cancelled launch is its window's going, not a fault of the desktop's.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      log_cause("browser launch", "the desktop did not open the address", cause);
    }
    if (launch->done) launch->done(std::unexpected(std::move(cause)));
  });
}

// The display's launch context hands the handler a startup id (an activation token on Wayland)
// with the time of the user's last action, so that the desktop lets it come forward.
GObjectPtr<GAppLaunchContext> launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
  gdk_app_launch_context_set_timestamp(context, gtk_get_current_event_time());
  return GObjectPtr<GAppLaunchContext>(G_APP_LAUNCH_CONTEXT(context));
}

}  // namespace

void open_with_default_handler(const std::string& uri, OpenDone done, const CancelToken& cancel) {
  require_main_thread("open_with_default_handler");
  const auto context = launch_context();
  auto launch = std::make_unique<Launch>(uri, std::move(done));
  g_app_info_launch_default_for_uri_async(uri.c_str(), context.get(), cancel.cancellable(),
                                          on_launched, launch.release());
}

}  // namespace quorvin::shell
