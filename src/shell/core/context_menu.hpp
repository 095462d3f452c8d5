#pragma once

// The web view's context menu, kept to what a user of a desktop application expects here: copy,
// cut, paste, select all, copy a link's address, spelling. Nothing that saves to the disk or
// opens a window.

#include <functional>
#include <string>

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace quorvin::shell {

// Whether an item of this stock action (a WebKitContextMenuAction) stays in the menu.
bool keeps_context_menu_action(int action);

// Removes every item whose action is not kept, and separators left at the ends or doubled.
void keep_safe_context_menu_items(WebKitContextMenu* menu);

// Appends an item that runs `run` on the main thread when chosen.
void add_context_menu_action(WebKitContextMenu* menu, const std::string& label,
                             std::function<void()> run);

}  // namespace quorvin::shell
