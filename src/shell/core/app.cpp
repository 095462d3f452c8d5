/*
 * Implements the application handle on top of the AppCore that its copies share. The web context
 * and the runtime are built on first use, on the main thread, and both windows and the runtime are
 * refused once the application is ending. Work from other threads reaches the main thread by being
 * posted.
 */
#include "shell/core/app.hpp"

#include <cstdio>
#include <cstdlib>

#include <webkit2/webkit2.h>

#include "shell/core/app_core.hpp"
#include "shell/core/web_context.hpp"
#include "shell/core/web_window.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/main_thread.hpp"

namespace quorvin::shell {
namespace {

// Downloads are the web context's: each goes to the window whose page started it, and one
// without a window of ours is cancelled.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const bool handled = barrier("the download handler", [&] {
    // A download that no page started has no view, and one from a foreign view finds no window;
    // both are cancelled.
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto window = view ? static_cast<AppCore*>(data)->find_window_of(view) : nullptr;
    if (!window) {
      webkit_download_cancel(download);
      return;
    }
    // The cast is unchecked and relies on the core holding WebWindows, the kind create_window
    // adds.
    std::static_pointer_cast<WebWindow>(window)->download_started(download);
  });
  // A handler that failed midway must not leave the download running with nobody in charge.
  if (!handled) webkit_download_cancel(download);
}

}  // namespace

const Context& AppHandle::context() const {
  return core_->context;
}

ManagedState& AppHandle::states() const {
  return *core_->states;
}

// state() returns a reference and so has no way to report absence; the process ends here instead.
void AppHandle::missing_state(const char* type) {
  std::fprintf(stderr, "state not managed: %s\n", type);
  std::abort();
}

std::expected<std::shared_ptr<Window>, std::string> AppHandle::create_window(
    WindowOptions options) const {
  // Tested first, so that the steps below, which look at the core and then change it, run on one
  // thread.
  if (!core_->on_main_thread()) return std::unexpected("windows are made on the main thread only");
  if (core_->exiting) return std::unexpected("the application is ending");
  if (core_->find_window(options.label)) {
    return std::unexpected("a window labelled '" + options.label + "' already exists");
  }
  // Made with the first window, so that a process that only hands over to another never
  // builds one.
  if (!core_->web_context) {
    // On failure the core's web context stays empty, and the next call tries again.
    auto web_context = create_web_context(core_->context);
    if (!web_context) return std::unexpected(web_context.error());
    core_->web_context = std::move(*web_context);
    // The handler receives the core as a raw pointer, so the connection is stored in that same
    // core.
    core_->download_started = ScopedSignal(
        core_->web_context.get(), g_signal_connect(core_->web_context.get(), "download-started",
                                                   G_CALLBACK(on_download_started), core_.get()));
  }
  auto window = WebWindow::create(*this, std::move(options));
  if (!window) return std::unexpected(window.error());
  // Added after creation succeeded, so a failed window does not occupy its label.
  core_->add_window(*window);
  return *window;
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  return core_->find_window(label);
}

void AppHandle::exit(int code) const {
  // Posted even when called on the main thread, so exit returns before the request is raised. The
  // weak handle makes it a no-op if the application is gone by then.
  post_to_main([app = weak(), code] {
    if (auto running = app.lock()) running->core().request_exit(*running, code);
  });
}

void AppHandle::post_to_main(std::function<void()> fn) const {
  post_to_main_thread(std::move(fn));
}

CancelToken AppHandle::cancellation() const {
  return core_->cancellation.token();
}

std::expected<Runtime*, std::string> AppHandle::runtime() const {
  if (!core_->on_main_thread()) return std::unexpected("the runtime is made on the main thread");
  // Applies even when a runtime already exists, so no new work is handed to it during the ending.
  if (core_->exiting) return std::unexpected("the application is ending");
  if (!core_->runtime) {
    // Turns a constructor's exception into an error value; the pointer stays empty, so a later
    // call can retry.
    try {
      core_->runtime = std::make_unique<Runtime>(core_->cancellation.token());
    } catch (const std::exception& error) {
      return std::unexpected(std::string("the runtime did not start: ") + error.what());
    }
  }
  // The core keeps ownership; callers must not delete the pointer.
  return core_->runtime.get();
}

WeakAppHandle AppHandle::weak() const {
  return WeakAppHandle(core_);
}

}  // namespace quorvin::shell
