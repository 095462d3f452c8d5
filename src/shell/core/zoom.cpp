#include "shell/core/zoom.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "shell/core/saved_window.hpp"
#include "shell/foundation/barrier.hpp"

namespace quorvin::shell {
namespace {

// Ctrl alone, or with Shift, which some layouts need for plus.
bool only_control(guint state) {
  const guint modifiers = state & gtk_accelerator_get_default_mod_mask();
  return (modifiers & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK;
}

gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  return barrier_or("the zoom keys", false,
                    [&] { return static_cast<ZoomControls*>(self)->key_pressed(event); });
}

gboolean on_zoom_scroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  return barrier_or("the zoom scroll", false,
                    [&] { return static_cast<ZoomControls*>(self)->scrolled(event); });
}

}  // namespace

int ScrollSteps::add(double delta_y) {
  if (!std::isfinite(delta_y)) return 0;
  if (delta_y * gathered_ < 0) gathered_ = 0;
  gathered_ += delta_y;
  const double whole = std::trunc(gathered_);
  gathered_ -= whole;
  // A hostile or broken device's delta moves the zoom from end to end at most.
  return static_cast<int>(std::clamp(whole, -double(kZoomSteps.size()), double(kZoomSteps.size())));
}

ZoomControls::ZoomControls(GtkWindow* window, WebKitWebView* view) : view_(view) {
  // After the window's own handler, which offers the key to the page first: a key the page does
  // not handle comes back here.
  signals_.emplace_back(
      window, g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_zoom_key), this));
  // Before the web view's, which would hand the scroll to the page.
  signals_.emplace_back(view,
                        g_signal_connect(view, "scroll-event", G_CALLBACK(on_zoom_scroll), this));
}

bool ZoomControls::key_pressed(const GdkEventKey* event) {
  if (!only_control(event->state)) return false;
  const double level = webkit_web_view_get_zoom_level(view_);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      set_zoom(zoom_in(level));
      return true;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      set_zoom(zoom_out(level));
      return true;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      set_zoom(1.0);
      return true;
    default:
      return false;
  }
}

bool ZoomControls::scrolled(const GdkEventScroll* event) {
  if (!only_control(event->state)) return false;
  int steps = 0;  // upwards (negative) zooms in
  if (event->direction == GDK_SCROLL_UP) steps = -1;
  if (event->direction == GDK_SCROLL_DOWN) steps = 1;
  if (event->direction == GDK_SCROLL_SMOOTH) steps = scroll_.add(event->delta_y);
  double level = webkit_web_view_get_zoom_level(view_);
  for (; steps < 0; ++steps) level = zoom_in(level);
  for (; steps > 0; --steps) level = zoom_out(level);
  set_zoom(level);
  return true;  // sideways too: the page does not scroll while Ctrl is held
}

void ZoomControls::set_zoom(double level) {
  webkit_web_view_set_zoom_level(view_, level);
}

}  // namespace quorvin::shell
