#include "shell/core/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/core/app_core.hpp"
#include "shell/core/web_context.hpp"
#include "shell/core/web_window.hpp"

namespace quorvin::shell {

const Context& AppHandle::context() const {
  return core_->context;
}

ManagedState& AppHandle::states() const {
  return *core_->states;
}

void AppHandle::missing_state(const char* type) {
  std::fprintf(stderr, "state not managed: %s\n", type);
  std::abort();
}

std::expected<std::shared_ptr<Window>, std::string> AppHandle::create_window(
    WindowOptions options) const {
  if (!core_->on_main_thread()) return std::unexpected("windows are made on the main thread only");
  if (core_->windows.contains(options.label)) {
    return std::unexpected("a window labelled '" + options.label + "' already exists");
  }
  // Made with the first window, so that a process that only hands over to another never
  // builds one.
  if (!core_->web_context) {
    auto web_context = create_web_context(core_->context);
    if (!web_context) return std::unexpected(web_context.error());
    core_->web_context = std::move(*web_context);
  }
  auto window = WebWindow::create(*this, std::move(options));
  if (!window) return std::unexpected(window.error());
  core_->windows.emplace((*window)->label(), *window);
  return *window;
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second;
}

void AppHandle::exit(int code) const {
  post_to_main([app = *this, code] { app.core_->request_exit(app, code); });
}

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
}

}  // namespace

void AppHandle::post_to_main(std::function<void()> fn) const {
  // Ownership passes to the idle source, which frees it with delete_posted.
  auto heap = std::make_unique<std::function<void()>>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap.release(), delete_posted);
}

}  // namespace quorvin::shell
