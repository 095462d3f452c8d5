#include "shell/desktop/opener.hpp"

#include <gio/gio.h>

#include <memory>

#include "shell/core/barrier.hpp"
#include "shell/core/main_thread.hpp"

namespace quorvin::shell {
namespace {

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OpenDone> done(static_cast<OpenDone*>(data));
  barrier("the opener's launch result", [&] {
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
      (*done)({});
    } else {
      (*done)(std::unexpected(std::string(error ? error->message : "the launch failed")));
    }
  });
}

}  // namespace

void open_with_default_handler(const std::string& uri, OpenDone done, GCancellable* cancellable) {
  require_main_thread("open_with_default_handler");
  if (!done) {
    // Nobody waits for the outcome: its error is dropped with the task.
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, cancellable, nullptr, nullptr);
    return;
  }
  auto heap = std::make_unique<OpenDone>(std::move(done));
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, cancellable, on_launched,
                                          heap.release());
}

}  // namespace quorvin::shell
