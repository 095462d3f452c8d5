/*
 * Restores a window's size, maximised state and zoom before it is shown, then follows GTK and
 * WebKit signals to keep the saved copy up to date. The C callbacks pass each event through
 * barrier() to a method that updates current_ and restarts one timer through changed(). The timer,
 * the window's destruction or the destructor leads to save(), which compares current_ with
 * written_ and touches the disk only when they differ.
 */
#include "shell/core/window_state.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdio>

#include "shell/foundation/barrier.hpp"
#include "shell/foundation/main_thread.hpp"

namespace quorvin::shell {
namespace {

// Long enough for a drag of the window's edge to end, short enough that a crash soon after loses
// nothing the user would miss.
constexpr guint kSaveDelayMs = 500;

// In application pixels, as GTK's sizes are: a monitor at scale 2 offers half its device pixels.
WindowSize work_area(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor, as under Wayland, so the first one stands in. With no
  // monitor at all, INT_MAX sets no practical limit.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {INT_MAX, INT_MAX};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

void on_state_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
  barrier("the window-state size handler", [&] { static_cast<WindowState*>(self)->resized(); });
}

// A close that comes right after a resize may come before GTK has laid the window out again.
gboolean on_state_delete(GtkWidget*, GdkEvent*, gpointer self) {
  barrier("the window-state close handler", [&] { static_cast<WindowState*>(self)->resized(); });
  // FALSE lets the close go on: this handler only takes the size.
  return FALSE;
}

gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  barrier("the window-state handler",
          [&] { static_cast<WindowState*>(self)->window_state_changed(event->new_window_state); });
  return FALSE;
}

void on_zoom_level(GObject*, GParamSpec*, gpointer self) {
  barrier("the zoom handler", [&] { static_cast<WindowState*>(self)->zoomed(); });
}

void on_state_destroy(GtkWidget*, gpointer self) {
  barrier("the window-state destroy handler",
          [&] { static_cast<WindowState*>(self)->window_destroyed(); });
}

gboolean on_state_timer(gpointer self) {
  barrier("the window-state timer", [&] { static_cast<WindowState*>(self)->timer_fired(); });
  // Removes the source, which is why timer_fired() forgets its id and does not remove it itself.
  return G_SOURCE_REMOVE;
}

}  // namespace

std::filesystem::path window_state_file(std::string_view identifier, std::string_view name) {
  const std::filesystem::path file(name);
  // A name with a folder in it differs from its own last part: "a/b" against "b". "." and ".."
  // equal theirs, so they need their own tests.
  if (identifier.empty() || name.empty() || file != file.filename() || name == "." ||
      name == "..") {
    return {};
  }
  return std::filesystem::path(g_get_user_state_dir()) / identifier / file;
}

std::unique_ptr<WindowState> WindowState::restore(GtkWindow* window, WebKitWebView* view,
                                                  const std::filesystem::path& file,
                                                  WindowSize preferred) {
  require_main_thread("WindowState::restore");
  const SavedWindow saved = file.empty() ? SavedWindow{} : load_saved_window(file);
  const WindowSize size = fit_window_size(saved.size, preferred, work_area(window));
  // Set even when maximising follows, so that GTK has a normal size to return to.
  gtk_window_set_default_size(window, size.width, size.height);
  if (file.empty()) return nullptr;
  if (saved.maximized) gtk_window_maximize(window);
  // Set before the WindowState exists, so its zoom handler does not take the restored value for a
  // change.
  webkit_web_view_set_zoom_level(view, saved.zoom);
  return std::make_unique<WindowState>(window, view, file,
                                       SavedWindow{size, saved.maximized, saved.zoom});
}

WindowState::WindowState(GtkWindow* window, WebKitWebView* view, std::filesystem::path file,
                         SavedWindow saved)
    : window_(window), view_(view), file_(std::move(file)), current_(saved) {
  // After GTK's own handler, which gives the window its new size.
  signals_.emplace_back(window, g_signal_connect_after(window, "size-allocate",
                                                       G_CALLBACK(on_state_size_allocate), this));
  signals_.emplace_back(
      window, g_signal_connect(window, "delete-event", G_CALLBACK(on_state_delete), this));
  signals_.emplace_back(window, g_signal_connect(window, "window-state-event",
                                                 G_CALLBACK(on_window_state_event), this));
  signals_.emplace_back(window,
                        g_signal_connect(window, "destroy", G_CALLBACK(on_state_destroy), this));
  signals_.emplace_back(
      view, g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_level), this));
}

WindowState::~WindowState() {
  // Handlers go first: each holds a raw pointer to this object, and one that ran now could start
  // another timer.
  signals_.clear();
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
    save();
  }
}

void WindowState::changed() {
  // Every change restarts the wait: changes at 0, 200 and 400 ms give one write, at about 900 ms.
  if (timer_) g_source_remove(timer_);
  timer_ = g_timeout_add(kSaveDelayMs, on_state_timer, this);
}

void WindowState::window_state_changed(unsigned new_state) {
  const bool fullscreen = (new_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Updated before the early return below, because fullscreen must hold the size even though it
  // leaves the maximised state alone.
  size_held_ = (new_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                             GDK_WINDOW_STATE_TILED)) != 0;
  // Leaving fullscreen goes back to the state before it, which is what the next start shows.
  // The focus comes through here too, and changes nothing to keep.
  const bool maximized = (new_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // A maximised window that goes fullscreen stops here with current_.maximized still true.
  if (fullscreen || maximized == current_.maximized) return;
  current_.maximized = maximized;
  changed();
}

void WindowState::timer_fired() {
  // Cleared before saving, so that neither changed() nor the destructor removes a source that has
  // already fired.
  timer_ = 0;
  save();
}

void WindowState::window_destroyed() {
  // From here resized() and zoomed() return at once, and the last values they took are what gets
  // written.
  window_ = nullptr;
  view_ = nullptr;
  signals_.clear();
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  // Runs even with no timer pending, so a window that never changed still gets its first write.
  // The destructor then finds timer_ at 0 and does not save again.
  save();
}

void WindowState::resized() {
  if (!window_ || size_held_) return;
  WindowSize size;
  gtk_window_get_size(window_, &size.width, &size.height);
  // Allocations also come without a new size; skipping those keeps them from putting off a waiting
  // write.
  if (size.width > 0 && size.height > 0 && current_.size != size) {
    current_.size = size;
    changed();
  }
}

void WindowState::zoomed() {
  if (!view_) return;
  current_.zoom = webkit_web_view_get_zoom_level(view_);
  changed();
}

void WindowState::save() {
  if (written_ == current_) return;
  // On failure written_ stays as it was, so the next save() tries again even if the state is the
  // same.
  if (auto stored = store_saved_window(file_, current_); !stored) {
    std::fprintf(stderr, "window state not saved: %s\n", stored.error().c_str());
    return;
  }
  written_ = current_;
}

}  // namespace quorvin::shell
