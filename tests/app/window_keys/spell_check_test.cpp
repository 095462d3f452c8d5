// Spell checking in the real window: a misspelt word typed into a text field gets suggestions in
// its context menu in the user's language, and without a dictionary for it nothing is checked.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "shell/foundation/gobject.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"
// After the other headers: Xlib's macros would break them.
#include <gdk/gdkx.h>

namespace quorvin::testing {
namespace {

// The stock actions of the menu as the window leaves it; the menu itself is not shown.
gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) {
  auto& actions = *static_cast<std::optional<std::vector<int>>*>(data);
  actions.emplace();
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    actions->push_back(
        webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(item->data)));
  }
  return TRUE;
}

bool has(const std::vector<int>& actions, WebKitContextMenuAction action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

TEST(SpellCheck, AMisspeltWordGetsSuggestionsWhereTheLanguageHasADictionary) {
  LocalService service({"--pages", QUORVIN_KEYS_PAGES});
  struct Case {
    const char* lang;
    bool checked;
  };
  // hunspell-en-us is installed for the tests (scripts/deps); no Finnish dictionary is.
  for (const Case c : {Case{"en_US.UTF-8", true}, Case{"fi_FI.UTF-8", false}}) {
    SCOPED_TRACE(c.lang);
    g_setenv("LANG", c.lang, TRUE);
    g_unsetenv("LANGUAGE");
    g_unsetenv("LC_ALL");
    g_unsetenv("LC_MESSAGES");
    run_application([&](shell::AppHandle app) {
      auto main = app.window(config::kMainWindow);
      ASSERT_TRUE(wait_for_url(*main, std::string(config::kDashboardUrl)));
      std::optional<std::vector<int>> actions;
      const shell::ScopedSignal recorder(
          main->web_view(),
          g_signal_connect(main->web_view(), "context-menu", G_CALLBACK(record_menu), &actions));
      const auto xid =
          std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(main->gtk_window())));
      // Into the field (its top left at 20, 300), then on the word typed there.
      const std::string input = "xdotool mousemove --window " + xid +
                                " 150 320 click 1 type --delay 30 'wrng '; xdotool mousemove "
                                "--window " +
                                xid + " 32 318 click 3";
      ASSERT_EQ(std::system(input.c_str()), 0);
      ASSERT_TRUE(wait_until([&] { return actions.has_value(); }));
      EXPECT_EQ(has(*actions, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS), c.checked);
      EXPECT_EQ(has(*actions, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING), c.checked);
      EXPECT_EQ(has(*actions, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING), c.checked);
    });
  }
}

}  // namespace
}  // namespace quorvin::testing
