#include "shell/core/builder.hpp"

#include <gtk/gtk.h>

#include "shell/core/app_core.hpp"

namespace quorvin::shell {

AppCore::~AppCore() {
  windows.clear();
  if (loop) g_main_loop_unref(loop);
}

void AppCore::deliver(AppHandle app, RunEvent& event) {
  for (auto& plugin : plugins) plugin->on_event(app, event);
  if (on_event) on_event(app, event);
}

void AppCore::request_exit(AppHandle app, std::optional<int> code) {
  if (exiting) return;
  RunEvent event = ExitRequestedEvent(code);
  deliver(app, event);
  if (std::get<ExitRequestedEvent>(event).prevented()) return;
  exiting = true;
  exit_code = code.value_or(0);
  if (loop) g_main_loop_quit(loop);
}

void AppCore::window_destroyed(AppHandle app, const std::string& label) {
  windows.erase(label);
  if (windows.empty()) request_exit(app, std::nullopt);
}

Builder::Builder() : states_(std::make_unique<ManagedState>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::invoke_handler(CommandDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

std::expected<App, std::string> Builder::build(Context context) && {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->states = std::move(states_);
  core->setup = std::move(setup_);
  core->dispatcher = std::move(dispatcher_);
  core->main_thread = g_thread_self();
  core->loop = g_main_loop_new(nullptr, FALSE);

  AppHandle app(core);
  // Services are initialised in registration order; the ones registered so far are visible to
  // run events only once they have started.
  for (auto& plugin : plugins_) {
    auto started = plugin->initialize(app);
    if (!started) return std::unexpected(std::string(plugin->name()) + ": " + started.error());
    core->plugins.push_back(std::move(plugin));
    if (*started == PluginStart::HandedOver) {
      core->handed_over = true;
      break;
    }
  }
  return App(core);
}

bool App::handed_over() const {
  return core_->handed_over;
}

namespace {

struct StartData {
  std::shared_ptr<AppCore> core;
};

gboolean on_loop_started(gpointer data) {
  auto& core = static_cast<StartData*>(data)->core;
  AppHandle app(core);
  if (core->setup) {
    auto done = core->setup(app);
    if (!done) {
      core->fatal_error = done.error();
      core->windows.clear();
      g_main_loop_quit(core->loop);
      return G_SOURCE_REMOVE;
    }
  }
  RunEvent ready = ReadyEvent{};
  core->deliver(app, ready);
  return G_SOURCE_REMOVE;
}

void free_start_data(gpointer data) {
  std::unique_ptr<StartData>(static_cast<StartData*>(data));
}

}  // namespace

std::expected<int, std::string> App::run(RunEventHandler on_event) {
  if (core_->handed_over) return 0;
  core_->on_event = std::move(on_event);
  auto start = std::make_unique<StartData>(StartData{core_});
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, start.release(), free_start_data);
  g_main_loop_run(core_->loop);
  if (core_->fatal_error) return std::unexpected(*core_->fatal_error);

  RunEvent exit = ExitEvent{core_->exit_code};
  core_->deliver(AppHandle(core_), exit);
  const int code = core_->exit_code;
  auto windows = std::move(core_->windows);
  core_->windows.clear();
  for (auto& [label, window] : windows) window->close();
  return code;
}

}  // namespace quorvin::shell
