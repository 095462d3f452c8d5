/*
 * Turns key presses and the mouse's side buttons into window commands such as reload, history,
 * find, print, full screen and quit. The constructor lays out the find bar and the web view in the
 * window and connects the handlers. A key press is offered to the window first, which takes only a
 * few commands, then to the page, and comes back for the other commands if nothing has handled it.
 * Both passes look the key up with window_command and act through run, and a handler that returns
 * true ends the event's journey. Printing and quitting are put off to an idle callback, which owns
 * the data it is given.
 */
#include "shell/core/window_keys.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/foundation/barrier.hpp"

namespace quorvin::shell {
namespace {

// The only modifier bits that count. The event state also carries Caps Lock, Num Lock and pressed
// mouse buttons, and without this mask the exact comparisons in window_command would fail whenever
// one of those was on.
constexpr unsigned kModifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK;

WindowKeys& keys_of(gpointer self) {
  return *static_cast<WindowKeys*>(self);
}

gboolean on_key_before_page(GtkWidget*, GdkEventKey* event, gpointer self) {
  return barrier_or("the window's keys", false,
                    [&] { return keys_of(self).key_before_page(event); });
}

gboolean on_key_after_page(GtkWidget*, GdkEventKey* event, gpointer self) {
  return barrier_or("the window's keys", false,
                    [&] { return keys_of(self).key_after_page(event); });
}

// Connected to the web view, ahead of its own handling, so a true result keeps the press from the
// page, and false lets an ordinary click through.
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  return barrier_or("the window's mouse buttons", false,
                    [&] { return keys_of(self).button(event); });
}

// The print dialog runs a main loop of its own until it is closed: it runs from an idle, with
// references of its own, so that nothing of the window's key handling is on the stack meanwhile.
struct PrintRequest {
  // Keep both objects in memory from the key press until the dialog has closed, even if the window
  // is destroyed in between.
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<GtkWindow> window;
};

gboolean print_page(gpointer data) {
  // Takes back the request that run released to the idle source. It is declared outside the
  // barrier so that it lives through the whole dialog and is freed on each way out.
  const std::unique_ptr<PrintRequest> request(static_cast<PrintRequest*>(data));
  barrier("the print dialog", [&] {
    // Closed before its turn came (a destroyed window is hidden): nothing to print.
    if (!gtk_widget_get_visible(GTK_WIDGET(request->window.get()))) return;
    GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(request->view.get()));
    webkit_print_operation_run_dialog(operation.get(), request->window.get());
  });
  // The source must run once only: the request is freed on return, so a second call would use a
  // dangling pointer.
  return G_SOURCE_REMOVE;
}

gboolean quit_later(gpointer data) {
  // This is a heap copy of the callback, so the call does not depend on the WindowKeys object or
  // its options, either of which may be gone by now. The key handler that asked has already
  // returned.
  const std::unique_ptr<std::function<void()>> quit(static_cast<std::function<void()>*>(data));
  barrier("the quit key", [&] { (*quit)(); });
  return G_SOURCE_REMOVE;
}

// Only the text of the help window: it binds nothing, so a key changed in window_command has to be
// changed here by hand as well. An accelerator property may list alternatives separated by spaces,
// with the angle brackets escaped for XML. show_shortcuts finds the window by the id "shortcuts".
constexpr char kShortcuts[] = R"(<interface>
  <object class="GtkShortcutsWindow" id="shortcuts">
    <property name="title">Keyboard Shortcuts</property>
    <property name="modal">True</property>
    <property name="destroy-with-parent">True</property>
    <child><object class="GtkShortcutsSection"><property name="visible">True</property>
      <child><object class="GtkShortcutsGroup"><property name="visible">True</property>
        <property name="title">Page</property>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">F5 &lt;ctrl&gt;r</property>
          <property name="title">Reload</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;shift&gt;F5 &lt;ctrl&gt;&lt;shift&gt;r</property>
          <property name="title">Reload, bypassing the cache</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;alt&gt;Left</property>
          <property name="title">Back (also the mouse's back button)</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;alt&gt;Right</property>
          <property name="title">Forward (also the mouse's forward button)</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;p</property>
          <property name="title">Print</property></object></child>
      </object></child>
      <child><object class="GtkShortcutsGroup"><property name="visible">True</property>
        <property name="title">Find</property>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;f</property>
          <property name="title">Find in the page</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">Return F3 &lt;ctrl&gt;g</property>
          <property name="title">Next match</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;shift&gt;Return &lt;shift&gt;F3 &lt;ctrl&gt;&lt;shift&gt;g</property>
          <property name="title">Previous match</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">Escape</property>
          <property name="title">Close the find bar</property></object></child>
      </object></child>
      <child><object class="GtkShortcutsGroup"><property name="visible">True</property>
        <property name="title">Zoom</property>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;plus &lt;ctrl&gt;equal &lt;ctrl&gt;KP_Add</property>
          <property name="title">Zoom in</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;minus &lt;ctrl&gt;KP_Subtract</property>
          <property name="title">Zoom out</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;0</property>
          <property name="title">Normal size</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;</property>
          <property name="title">Zoom in or out with the scroll wheel</property></object></child>
      </object></child>
      <child><object class="GtkShortcutsGroup"><property name="visible">True</property>
        <property name="title">Window</property>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">F11</property>
          <property name="title">Full screen on and off (Escape also leaves it)</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;w</property>
          <property name="title">Close the window</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;q</property>
          <property name="title">Quit</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
          <property name="accelerator">&lt;ctrl&gt;question</property>
          <property name="title">Keyboard shortcuts</property></object></child>
      </object></child>
    </object></child>
  </object>
</interface>)";

}  // namespace

// Maps a key and its modifiers to a command without touching any state. Ctrl+Shift+R arrives as a
// capital R: it is lowered to r, ctrl and shift are both true, and the result is
// kReloadBypassingCache. A known key with the wrong modifiers breaks out of the switch and gives
// kNone.
WindowCommand window_command(unsigned keyval, unsigned modifiers, bool developer_tools) {
  const unsigned held = modifiers & kModifiers;
  const bool shift = (held & GDK_SHIFT_MASK) != 0;
  // With Shift taken out, ctrl and plain hold with or without it, and shift then picks the
  // variant. The alt test uses the full set instead, so Alt+Shift+Left is no command.
  const unsigned without_shift = held & ~static_cast<unsigned>(GDK_SHIFT_MASK);
  const bool ctrl = without_shift == GDK_CONTROL_MASK;  // Ctrl, perhaps with Shift, not Alt
  const bool plain = without_shift == 0;                // nothing, or Shift alone
  const bool alt = held == GDK_MOD1_MASK;
  // Shift or Caps Lock makes a letter arrive as a capital; lowering it lets one case serve both.
  // Keys that are not letters pass through unchanged.
  switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_F5:
      if (plain) return shift ? WindowCommand::kReloadBypassingCache : WindowCommand::kReload;
      break;
    case GDK_KEY_r:
      if (ctrl) return shift ? WindowCommand::kReloadBypassingCache : WindowCommand::kReload;
      break;
    case GDK_KEY_Left:
      if (alt) return WindowCommand::kBack;
      break;
    case GDK_KEY_Right:
      if (alt) return WindowCommand::kForward;
      break;
    case GDK_KEY_Back:
      if (held == 0) return WindowCommand::kBack;
      break;
    case GDK_KEY_Forward:
      if (held == 0) return WindowCommand::kForward;
      break;
    case GDK_KEY_F11:
      if (held == 0) return WindowCommand::kToggleFullscreen;
      break;
    case GDK_KEY_Escape:
      if (held == 0) return WindowCommand::kEscape;
      break;
    case GDK_KEY_q:
      // An exact match, unlike the ctrl flag: Ctrl+Shift+Q does not quit.
      if (held == GDK_CONTROL_MASK) return WindowCommand::kQuit;
      break;
    case GDK_KEY_w:
      if (held == GDK_CONTROL_MASK) return WindowCommand::kCloseWindow;
      break;
    case GDK_KEY_p:
      if (held == GDK_CONTROL_MASK) return WindowCommand::kPrint;
      break;
    // The keyboard layout decides which symbol the shifted key produces. On a US layout
    // Ctrl+Shift+/ arrives as the question mark; where the slash itself is typed with Shift, it
    // arrives as the slash.
    case GDK_KEY_question:
    case GDK_KEY_slash:
      if (ctrl && shift) return WindowCommand::kShowShortcuts;
      break;
    case GDK_KEY_f:
      if (held == GDK_CONTROL_MASK) return WindowCommand::kFind;
      break;
    case GDK_KEY_F3:
      if (plain) return shift ? WindowCommand::kFindPrevious : WindowCommand::kFindNext;
      break;
    case GDK_KEY_g:
      if (ctrl) return shift ? WindowCommand::kFindPrevious : WindowCommand::kFindNext;
      break;
    case GDK_KEY_F12:
      // Without developer tools the key stays kNone, so the window does not claim it.
      if (held == 0 && developer_tools) return WindowCommand::kInspector;
      break;
    case GDK_KEY_i:
      if (ctrl && shift && developer_tools) return WindowCommand::kInspector;
      break;
    default:
      break;
  }
  return WindowCommand::kNone;
}

// The web view keeps Alt+Left and Alt+Right for itself even where nothing is editable, so they
// never come back: back and forward by key are the window's first, as in browsers.
bool comes_before_page(WindowCommand command) {
  // Both key passes use this one test, which puts a command in exactly one of them. Quit and close
  // are in the first, so they work even when the page handles every key itself.
  return command == WindowCommand::kQuit || command == WindowCommand::kCloseWindow ||
         command == WindowCommand::kBack || command == WindowCommand::kForward;
}

// The window must have no child yet, since a GtkWindow holds just one and the column becomes it.
WindowKeys::WindowKeys(GtkWindow* window, WebKitWebView* view, WindowKeysOptions options)
    : window_(window), view_(view), options_(std::move(options)), find_(view) {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The find bar takes only the height it needs, and the view below it expands into the rest.
  gtk_box_pack_start(GTK_BOX(column), find_.widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);
  // WebKit offers its inspector only with this setting on, so kInspector depends on it.
  if (options_.developer_tools) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  }
  // An ordinary connection runs before the window's default handler, which is what passes the key
  // to the focused widget.
  signals_.emplace_back(
      window_, g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_before_page), this));
  // Keys come back to the window once the page has left them alone.
  signals_.emplace_back(window_, g_signal_connect_after(window_, "key-press-event",
                                                        G_CALLBACK(on_key_after_page), this));
  signals_.emplace_back(view_,
                        g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this));
}

// Returns true for a command of the first pass even if it had no effect: Alt+Left with nothing to
// go back to is still kept from the page.
bool WindowKeys::key_before_page(const GdkEventKey* event) {
  const auto command = window_command(event->keyval, event->state, options_.developer_tools);
  if (!comes_before_page(command)) return false;
  run(command);
  return true;
}

bool WindowKeys::key_after_page(const GdkEventKey* event) {
  const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                     event->keyval == GDK_KEY_ISO_Enter;
  // window_command knows no Enter key, so Shift+Enter has to be caught before the lookup. It means
  // the previous match only while the find entry has the focus; elsewhere it falls through and is
  // left unhandled.
  if (enter && (event->state & kModifiers) == GDK_SHIFT_MASK && find_.entry_has_focus()) {
    find_.previous();
    return true;
  }
  const auto command = window_command(event->keyval, event->state, options_.developer_tools);
  // Leaves the first pass's commands alone, so that none can run in both passes.
  if (command == WindowCommand::kNone || comes_before_page(command)) return false;
  run(command);
  return true;
}

// The mouse's back and forward buttons (8 and 9 under X11 and in GDK's numbering).
bool WindowKeys::button(const GdkEventButton* event) {
  // GDK sends an extra double-press event after the second of two quick presses. Accepting only
  // GDK_BUTTON_PRESS makes two quick presses go two steps, not three.
  if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9)) return false;
  go(event->button == 8 ? -1 : 1);
  return true;
}

// As the window manager has granted it: a request may still be pending or refused.
bool WindowKeys::fullscreen() const {
  // There is no GdkWindow until the widget is realized, and that counts as not full screen.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
  return window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void WindowKeys::run(WindowCommand command) {
  switch (command) {
    case WindowCommand::kNone:
      return;
    case WindowCommand::kReload:
      return webkit_web_view_reload(view_);
    case WindowCommand::kReloadBypassingCache:
      return webkit_web_view_reload_bypass_cache(view_);
    case WindowCommand::kBack:
      return go(-1);
    case WindowCommand::kForward:
      return go(1);
    case WindowCommand::kToggleFullscreen:
      // Decided by the granted state, so a second F11 before the window manager has answered
      // repeats the first request instead of undoing it.
      return fullscreen() ? gtk_window_unfullscreen(window_) : gtk_window_fullscreen(window_);
    case WindowCommand::kEscape:
      // One Escape does one thing: with the find bar open in full screen, the first to arrive here
      // leaves full screen and the next closes the bar.
      if (fullscreen()) return gtk_window_unfullscreen(window_);
      return find_.close();
    case WindowCommand::kQuit:
      // An empty std::function would throw when called, so nothing is queued without a callback.
      // The release hands the copy to quit_later, which frees it.
      if (options_.quit) {
        g_idle_add(quit_later, std::make_unique<std::function<void()>>(options_.quit).release());
      }
      return;
    case WindowCommand::kCloseWindow:
      return gtk_window_close(window_);  // as the window manager's close: a delete event
    case WindowCommand::kPrint:
      // Ownership of the request passes to print_page, which frees it.
      g_idle_add(print_page,
                 std::make_unique<PrintRequest>(retain(view_), retain(window_)).release());
      return;
    case WindowCommand::kShowShortcuts:
      return show_shortcuts();
    case WindowCommand::kFind:
      return find_.open();
    case WindowCommand::kFindNext:
      return find_.next();
    case WindowCommand::kFindPrevious:
      return find_.previous();
    case WindowCommand::kInspector:
      return webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  }
}

// Back and forward go only to pages the window may show; the navigation policy still decides
// the load itself.
void WindowKeys::go(int steps) {
  // Steps count from the current page, negative for back and positive for forward. The item is
  // null when the history does not reach that far.
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view_);
  WebKitBackForwardListItem* item = webkit_back_forward_list_get_nth_item(history, steps);
  const char* uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
  // Without an admits callback nothing is allowed. A refused page is not skipped: if the page one
  // step back is refused, going back does nothing, even if the one before it would be admitted.
  if (!uri || !options_.admits || !options_.admits(uri)) return;
  webkit_web_view_go_to_back_forward_list_item(view_, item);
}

void WindowKeys::show_shortcuts() {
  // The length -1 means the text ends at its null byte. GTK aborts the program if this description
  // does not parse, so try the window after each edit to kShortcuts. GTK itself holds the toplevel
  // it builds, which therefore outlives the builder.
  GObjectPtr<GtkBuilder> builder(gtk_builder_new_from_string(kShortcuts, -1));
  GtkWidget* shortcuts = GTK_WIDGET(gtk_builder_get_object(builder.get(), "shortcuts"));
  if (!shortcuts) return;
  // The modal and destroy-with-parent properties in the description work through this parent, so
  // it is set before the window is shown.
  gtk_window_set_transient_for(GTK_WINDOW(shortcuts), window_);
  gtk_widget_show_all(shortcuts);
}

}  // namespace quorvin::shell
