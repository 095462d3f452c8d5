/*
 * Runs the search in a page: GTK's search bar supplies the text and the key presses, WebKit's find
 * controller does the matching. Signal handlers forward both sides to FindBar, each call inside a
 * barrier. New text clears the counters and starts a count and a search, whose answers arrive
 * later as signals and set matches_ and current_. show_position() turns those two numbers into the
 * label and the entry's style, so it has to run after each change to them that should be seen.
 */
#include "shell/core/find_bar.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/foundation/barrier.hpp"

namespace quorvin::shell {
namespace {

// Shared by the count and the search: with different options the "M" of "N of M" would count other
// matches than the ones the moves visit.
constexpr guint32 kFindOptions =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

// The pointer is the `this` that the constructor hands to g_signal_connect.
FindBar& bar_of(gpointer self) {
  return *static_cast<FindBar*>(self);
}

void on_search_changed(GtkSearchEntry*, gpointer self) {
  barrier("the find bar's text", [&] { bar_of(self).text_changed(); });
}

// Serves both "activate" (Enter) and "next-match" (Ctrl+G) of the entry.
void on_next(GtkWidget*, gpointer self) {
  barrier("the find bar's next match", [&] { bar_of(self).next(); });
}

void on_previous(GtkWidget*, gpointer self) {
  barrier("the find bar's previous match", [&] { bar_of(self).previous(); });
}

void on_stop(GtkWidget*, gpointer self) {
  barrier("the find bar's close", [&] { bar_of(self).close(); });
}

void on_mode(GObject*, GParamSpec*, gpointer self) {
  barrier("the find bar's state", [&] { bar_of(self).mode_changed(); });
}

void on_counted(WebKitFindController*, guint count, gpointer self) {
  barrier("the find bar's count", [&] { bar_of(self).matches_counted(count); });
}

void on_found(WebKitFindController*, guint count, gpointer self) {
  barrier("the find bar's match", [&] { bar_of(self).match_found(count); });
}

void on_failed(WebKitFindController*, gpointer self) {
  barrier("the find bar's miss", [&] { bar_of(self).nothing_found(); });
}

}  // namespace

// The view and its controller are kept as plain pointers, with no reference taken here. The row,
// entry and label belong to their containers once packed; the bar itself waits for the window to
// place it.
FindBar::FindBar(WebKitWebView* view)
    : view_(view),
      controller_(webkit_web_view_get_find_controller(view)),
      bar_(gtk_search_bar_new()),
      entry_(gtk_search_entry_new()),
      position_(gtk_label_new("")) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_entry_set_width_chars(GTK_ENTRY(entry_), 30);
  gtk_box_pack_start(GTK_BOX(row), entry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), position_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(bar_), row);
  // The entry sits inside a box, not directly in the bar, so the bar has to be told which entry is
  // its own.
  gtk_search_bar_connect_entry(GTK_SEARCH_BAR(bar_), GTK_ENTRY(entry_));
  gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(bar_), TRUE);

  // The handlers hold `this`, which is why a FindBar can be neither copied nor moved to another
  // address.
  signals_.emplace_back(
      entry_, g_signal_connect(entry_, "search-changed", G_CALLBACK(on_search_changed), this));
  signals_.emplace_back(entry_, g_signal_connect(entry_, "activate", G_CALLBACK(on_next), this));
  signals_.emplace_back(entry_, g_signal_connect(entry_, "next-match", G_CALLBACK(on_next), this));
  signals_.emplace_back(entry_,
                        g_signal_connect(entry_, "previous-match", G_CALLBACK(on_previous), this));
  signals_.emplace_back(entry_, g_signal_connect(entry_, "stop-search", G_CALLBACK(on_stop), this));
  signals_.emplace_back(
      bar_, g_signal_connect(bar_, "notify::search-mode-enabled", G_CALLBACK(on_mode), this));
  signals_.emplace_back(
      controller_, g_signal_connect(controller_, "counted-matches", G_CALLBACK(on_counted), this));
  signals_.emplace_back(controller_,
                        g_signal_connect(controller_, "found-text", G_CALLBACK(on_found), this));
  signals_.emplace_back(controller_, g_signal_connect(controller_, "failed-to-find-text",
                                                      G_CALLBACK(on_failed), this));
}

bool FindBar::is_open() const {
  return gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar_));
}

bool FindBar::entry_has_focus() const {
  return gtk_widget_has_focus(entry_);
}

void FindBar::open() {
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar_), TRUE);
  // The bar slides in over a few frames; keys typed at once go to the entry all the same.
  gtk_widget_realize(entry_);
  gtk_widget_grab_focus(entry_);  // selects the text, so typing replaces it
}

// Flips the mode and no more: the notification this raises runs mode_changed(), which does the
// tidying for each way of closing.
void FindBar::close() {
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar_), FALSE);
}

// Closed by Escape, by its close button or by close(): the page's highlight goes and the page
// has the focus again.
void FindBar::mode_changed() {
  // The property also notifies on opening, when there is nothing to tidy up.
  if (is_open()) return;
  webkit_find_controller_search_finish(controller_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void FindBar::text_changed() {
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
  // Forgets the old text's numbers, so next() and previous() do nothing until an answer for the
  // new text arrives. The label is left as it was meanwhile: showing it now would flash "No
  // matches", as matches_ is 0.
  matches_ = 0;
  current_ = 0;
  // Without a search no answer will come to refresh the label, so it is cleared here.
  if (!text || !*text) {
    webkit_find_controller_search_finish(controller_);
    show_position();
    return;
  }
  webkit_find_controller_count_matches(controller_, text, kFindOptions, G_MAXUINT);
  webkit_find_controller_search(controller_, text, kFindOptions, G_MAXUINT);
}

void FindBar::next() {
  if (!is_open() || matches_ == 0) return;
  // Counts from 1 and wraps: of 3 matches, 1 gives 1 % 3 + 1 = 2, and 3 gives 3 % 3 + 1 = 1. The
  // test for zero matches above also keeps the modulo from dividing by zero.
  current_ = current_ % matches_ + 1;
  webkit_find_controller_search_next(controller_);
  show_position();
}

void FindBar::previous() {
  if (!is_open() || matches_ == 0) return;
  // Wraps backwards: of 3 matches, 1 goes to 3 and 3 to 2. Testing for <= 1 also keeps the
  // unsigned value from going below zero.
  current_ = current_ <= 1 ? matches_ : current_ - 1;
  webkit_find_controller_search_previous(controller_);
  show_position();
}

void FindBar::matches_counted(unsigned count) {
  matches_ = count;
  // Keeps a position that still fits the count; otherwise it starts at the first match, or at 0
  // when there is none. With current_ at 0, a count of 5 shows "1 of 5".
  if (current_ == 0 || current_ > matches_) current_ = matches_ > 0 ? 1 : 0;
  show_position();
}

// Also told after each move to the next or previous match, with the count again.
void FindBar::match_found(unsigned count) {
  // Fills in the count just when none has come yet, and leaves a position already set by next() or
  // previous() alone.
  if (matches_ == 0) matches_ = count;
  if (current_ == 0) current_ = 1;
  show_position();
}

void FindBar::nothing_found() {
  matches_ = 0;
  current_ = 0;
  show_position();
}

// The count and the search itself answer separately: whichever comes first shows the outcome.
void FindBar::show_position() {
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
  const bool searching = text && *text;
  std::string shown;
  if (searching) {
    shown =
        matches_ == 0 ? "No matches" : std::to_string(current_) + " of " + std::to_string(matches_);
  }
  gtk_label_set_text(GTK_LABEL(position_), shown.c_str());
  GtkStyleContext* style = gtk_widget_get_style_context(entry_);
  // An empty entry also has matches_ at 0, but it is not a miss: the label stays blank and the
  // error style goes.
  if (searching && matches_ == 0) {
    gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
  } else {
    gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
  }
}

}  // namespace quorvin::shell
