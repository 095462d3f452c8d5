#pragma once

#include <vector>

#include "shell/foundation/gobject.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkEventKey GdkEventKey;
typedef struct _GdkEventScroll GdkEventScroll;

namespace quorvin::shell {

// Gathers a touchpad's smooth scroll into whole steps, as a wheel's notches give them.
class ScrollSteps {
 public:
  // The whole steps that `delta_y` completes: negative upwards, positive downwards. A change of
  // direction starts over, so a hand that hesitates does not undo what it did.
  int add(double delta_y);

 private:
  double gathered_ = 0;
};

// The zoom of a window's web view, as browsers offer it, in kZoomSteps: Ctrl with plus, equal or
// the keypad's plus zooms in, with minus or the keypad's minus out, with 0 or the keypad's 0 back
// to 100 %; Ctrl with the scroll wheel or a touchpad's scroll zooms in (up) and out (down). The
// keys are the page's first: they act only when the page did not take them. Ctrl+scroll over the
// page always zooms. Main thread only.
class ZoomControls {
 public:
  ZoomControls(GtkWindow* window, WebKitWebView* view);

  // Signal entry points (called from C callbacks); true when the event zoomed.
  bool key_pressed(const GdkEventKey* event);
  bool scrolled(const GdkEventScroll* event);

 private:
  void set_zoom(double level);

  WebKitWebView* view_;
  ScrollSteps scroll_;
  std::vector<ScopedSignal> signals_;
};

}  // namespace quorvin::shell
