/*
 * Cuts a web view's context menu down to a list of permitted stock actions and appends the
 * application's own items. Filtering goes through submenus too and then tidies the separators left
 * behind. Filter before adding: an item made from an action reports WebKit's custom action, which
 * the list does not hold, so a later filtering would remove it.
 */
#include "shell/core/context_menu.hpp"

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/foundation/barrier.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {
namespace {

bool is_separator(WebKitContextMenuItem* item) {
  return webkit_context_menu_item_is_separator(item);
}

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
  barrier("a context menu item", [&] { (*static_cast<std::function<void()>*>(data))(); });
}

// Runs when the signal's closure is finalised and deletes the function that
// add_context_menu_action released to it.
void free_action(gpointer data, GClosure*) {
  std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
}

}  // namespace

// An allow list: an action not named here, including one that a newer WebKit adds, is dropped by
// default.
bool keeps_context_menu_action(int action) {
  switch (static_cast<WebKitContextMenuAction>(action)) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators and custom items
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      return true;
    default:
      return false;
  }
}

void keep_safe_context_menu_items(WebKitContextMenu* menu) {
  // Items are taken off from the end, so the positions still to look at stay where they are.
  for (guint n = webkit_context_menu_get_n_items(menu); n-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, n);
    if (!keeps_context_menu_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    } else if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item)) {
      // Only a kept item's submenu is filtered; a removed item takes its submenu with it.
      keep_safe_context_menu_items(submenu);
    }
  }
  // Drops each separator that opens the menu or follows another. Separator, Copy, separator,
  // separator, Paste, separator becomes Copy, separator, Paste, separator; the step after the loop
  // takes the last one.
  bool after_separator = true;  // at the top, a separator is not wanted either
  for (guint n = 0; n < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, n);
    if (is_separator(item) && after_separator) {
      webkit_context_menu_remove(menu, item);
      // The next item has moved into position n, so n stays.
      continue;
    }
    after_separator = is_separator(item);
    ++n;
  }
  // One check is enough, since no two separators are adjacent by now. The count test keeps the
  // unsigned count - 1 from wrapping on an empty menu.
  if (const guint count = webkit_context_menu_get_n_items(menu); count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (is_separator(last)) webkit_context_menu_remove(menu, last);
  }
}

void add_context_menu_action(WebKitContextMenu* menu, const std::string& label,
                             std::function<void()> run) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new("open-link-elsewhere", nullptr));
  auto heap = std::make_unique<std::function<void()>>(std::move(run));
  // From here the connection owns the function, which therefore lives as long as the action can
  // call it.
  g_signal_connect_data(action.get(), "activate", G_CALLBACK(on_activate), heap.release(),
                        free_action, GConnectFlags{});
  if (webkit_context_menu_get_n_items(menu) > 0) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  }
  webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                       G_ACTION(action.get()), label.c_str(), nullptr));
}

}  // namespace quorvin::shell
