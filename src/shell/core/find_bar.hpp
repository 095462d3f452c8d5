#pragma once

#include <string>
#include <vector>

#include "shell/foundation/gobject.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitFindController WebKitFindController;

namespace quorvin::shell {

// A search bar above a web view (GtkSearchBar with a GtkSearchEntry) over the view's find
// controller: case-insensitive, wrapping around, "N of M" beside the entry and the entry in the
// error style while nothing matches. Enter and Ctrl+G go to the next match, Shift+Enter and
// Ctrl+Shift+G to the previous, Escape closes the bar and gives the page the focus back. Main
// thread; the widgets belong to the window it is put in.
class FindBar {
 public:
  explicit FindBar(WebKitWebView* view);
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  // The bar, for the window to place above the view.
  GtkWidget* widget() const { return bar_; }
  bool is_open() const;
  // Opens the bar, or, when it is open, takes the focus to it with its text selected.
  void open();
  void close();
  void next();
  void previous();
  // Shift+Enter in the entry, which the entry itself leaves alone.
  bool entry_has_focus() const;

  // Signal entry points.
  void text_changed();
  void matches_counted(unsigned count);
  void match_found(unsigned count);
  void nothing_found();
  void mode_changed();

 private:
  void show_position();

  WebKitWebView* view_;
  WebKitFindController* controller_;  // the view's
  GtkWidget* bar_;
  GtkWidget* entry_;
  GtkWidget* position_;
  // Matches of the text searched for, and the one selected, counted from 1 (WebKit reports the
  // count only: the position follows the moves made here).
  unsigned matches_ = 0;
  unsigned current_ = 0;
  std::vector<ScopedSignal> signals_;
};

}  // namespace quorvin::shell
