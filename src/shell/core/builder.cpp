#include "shell/core/builder.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <pthread.h>

#include <csignal>
#include <utility>

#include "shell/core/app_core.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/main_thread.hpp"

namespace quorvin::shell {

AppCore::~AppCore() {
  require_main_thread("~AppCore");
  tear_down();
  if (loop) g_main_loop_unref(loop);
}

std::shared_ptr<Window> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> AppCore::find_window_of(const WebKitWebView* view) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, window] : windows_) {
    if (window->web_view() == view) return window;
  }
  return nullptr;
}

bool AppCore::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(windows_mutex_);
  const std::string label = window->label();
  return windows_.emplace(label, std::move(window)).second;
}

std::size_t AppCore::forget_window(const std::string& label) {
  std::shared_ptr<Window> gone;  // released after the lock
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    gone = std::move(it->second);
    windows_.erase(it);
  }
  return windows_.size();
}

std::map<std::string, std::shared_ptr<Window>, std::less<>> AppCore::take_windows() {
  std::lock_guard lock(windows_mutex_);
  return std::exchange(windows_, {});
}

void AppCore::tear_down() {
  exiting = true;
  // Reaches the runtime's tasks and waits, every window's evaluations and calls, and the
  // services' calls in flight, before any of them is destroyed.
  cancellation.cancel();
  // Background work ends first: it may still be reaching for what follows.
  runtime.reset();
  // Closed outside the registry's lock: a closing window reports back to it.
  for (auto& [label, window] : take_windows()) window->close();
  while (!plugins.empty()) plugins.pop_back();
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

void AppCore::end_as_user(AppHandle app) {
  if (exiting) return;
  std::vector<std::shared_ptr<Window>> open;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) open.push_back(window);
  }
  // The last one to close raises the exit request, as when the user closes it.
  for (const auto& window : open) window->close();
  if (open.empty()) request_exit(app, std::nullopt);
}

void AppCore::window_destroyed(AppHandle app, const std::string& label) {
  if (forget_window(label) == 0 && !exiting) request_exit(app, std::nullopt);
}

namespace {

const char* accessible_name(AtkObject*) {
  return g_get_application_name();
}

}  // namespace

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
  set_main_thread();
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
      return App(core);
    }
  }
  // The desktop matches windows to their launcher by the application's identifier, which names
  // its desktop entry: GTK takes the program name as the Wayland application id and as the X11
  // WM_CLASS instance, the program class as the WM_CLASS class. GLib's program name is meant to
  // be set once, so a process that builds several applications (tests) sets it only the first time.
  const std::string& identifier = core->context.config.identifier;
  if (!identifier.empty() && g_strcmp0(g_get_prgname(), identifier.c_str()) != 0) {
    g_set_prgname(identifier.c_str());
  }
  // The name people see (sound mixers, desktop services): the product's, not its identifier, which
  // GLib would show in its place.
  const std::string& name = core->context.config.product_name;
  if (!name.empty() && g_strcmp0(g_get_application_name(), name.c_str()) != 0) {
    g_set_application_name(name.c_str());
  }
  // Only the process that stays opens the display: one that hands over needs none.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  // Set after GTK's start, which derives a capitalised class from the program name.
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  // GTK 3 names the root of the accessibility tree (the application, as screen readers announce
  // it) after the program name, the identifier; it gets the product's name instead.
  if (!name.empty()) {
    if (AtkObject* root = atk_get_root()) ATK_OBJECT_GET_CLASS(root)->get_name = accessible_name;
  }
  for (auto& plugin : core->plugins) plugin->display_opened(app);
  return App(core);
}

bool App::handed_over() const {
  return core_->handed_over;
}

namespace {

struct StartData {
  std::shared_ptr<AppCore> core;
};

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The application the exit signals end, and whether one came before any ran. One that comes
// after an application has run is the exit already made. Main thread.
struct ExitSignalTarget {
  WeakAppHandle running;
  bool ran = false;
  bool pending = false;
};

ExitSignalTarget& exit_signal_target() {
  static ExitSignalTarget target;
  return target;
}

gboolean on_exit_signal(gpointer) {
  barrier("the exit signal handler", [] {
    auto& target = exit_signal_target();
    if (auto app = target.running.lock()) {
      app->core().end_as_user(*app);
    } else if (!target.ran) {
      target.pending = true;
    }
  });
  return G_SOURCE_CONTINUE;
}

// Set while the event loop runs.
class RunningForExitSignals {
 public:
  explicit RunningForExitSignals(const std::shared_ptr<AppCore>& core) {
    watch_exit_signals();
    exit_signal_target().running = AppHandle(core).weak();
  }
  ~RunningForExitSignals() {
    exit_signal_target() = {.running = {}, .ran = true, .pending = false};
  }
  RunningForExitSignals(const RunningForExitSignals&) = delete;
  RunningForExitSignals& operator=(const RunningForExitSignals&) = delete;
};

void start(const std::shared_ptr<AppCore>& core) {
  AppHandle app(core);
  if (core->setup) {
    auto done = core->setup(app);
    if (!done) {
      core->fatal_error = done.error();
      g_main_loop_quit(core->loop);
      return;
    }
  }
  RunEvent ready = ReadyEvent{};
  core->deliver(app, ready);
  // A signal that came before the loop ran ends the application now that it has started.
  if (std::exchange(exit_signal_target().pending, false)) core->end_as_user(app);
}

gboolean on_loop_started(gpointer data) {
  auto& core = static_cast<StartData*>(data)->core;
  const bool ran = barrier("the set-up step", [&] { start(core); });
  if (!ran && !core->fatal_error) {
    core->fatal_error = "the set-up step failed";
    g_main_loop_quit(core->loop);
  }
  return G_SOURCE_REMOVE;
}

void free_start_data(gpointer data) {
  std::unique_ptr<StartData>(static_cast<StartData*>(data));
}

}  // namespace

void watch_exit_signals() {
  require_main_thread("watch_exit_signals");
  static const bool watched = [] {
    // Never removed: GLib gives a signal back to its default action, ending the process, when
    // its last watch goes.
    for (const int signal : kExitSignals) g_unix_signal_add(signal, on_exit_signal, nullptr);
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kExitSignals) sigaddset(&signals, signal);
    // Watched now: one held back since the program's start is delivered, to the watch.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return true;
  }();
  (void)watched;
}

std::expected<int, std::string> App::run(RunEventHandler on_event) {
  if (core_->handed_over) return 0;
  core_->on_event = std::move(on_event);
  auto start = std::make_unique<StartData>(StartData{core_});
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, start.release(), free_start_data);
  {
    const RunningForExitSignals running(core_);
    g_main_loop_run(core_->loop);
  }
  if (core_->fatal_error) {
    core_->tear_down();
    return std::unexpected(*core_->fatal_error);
  }

  RunEvent exit = ExitEvent{core_->exit_code};
  barrier("the exit event", [&] { core_->deliver(AppHandle(core_), exit); });
  core_->tear_down();
  return core_->exit_code;
}

}  // namespace quorvin::shell
