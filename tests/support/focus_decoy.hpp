#pragma once

#include <gtk/gtk.h>

#include "shell/core/window.hpp"
#include "support/app_harness.hpp"

namespace quorvin::testing {

// A small window of its own that takes the focus from the main window (the test X server has no
// window manager; its focus goes where it is given).
class FocusDecoy {
 public:
  FocusDecoy() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    gtk_window_set_default_size(GTK_WINDOW(window_), 80, 60);
    gtk_window_move(GTK_WINDOW(window_), 1400, 900);
    gtk_widget_show_all(window_);
  }
  ~FocusDecoy() { gtk_widget_destroy(window_); }
  FocusDecoy(const FocusDecoy&) = delete;
  FocusDecoy& operator=(const FocusDecoy&) = delete;

  // Takes the focus and waits until the main window has lost it.
  bool take_focus(shell::Window& main) {
    gtk_window_present(GTK_WINDOW(window_));
    return wait_until([&] { return !main.is_focused(); });
  }

 private:
  GtkWidget* window_;
};

}  // namespace quorvin::testing
