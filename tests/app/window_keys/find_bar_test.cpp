// The find bar in the real window, driven by real keys: the position it shows follows the page's
// own selection of the match, also when it wraps around, and Escape gives the page the focus
// back. (window_keys_test shows the program scrolling a match into view.)

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <string>

#include "config/config.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"
// After the other headers: Xlib's macros would break them.
#include <gdk/gdkx.h>

namespace quorvin::testing {
namespace {

// Depth first: the widget itself counts, then the children in order, and the first match ends the
// search. A null widget fails both type checks and gives null, so a missing search bar also makes
// the entry and the label null, and the one assertion in the test catches all three.
GtkWidget* find_widget(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  // The list is a fresh copy the caller frees, while the widgets in it stay the container's. The
  // loop therefore stops through its condition and not by a return, which would skip the free.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child && !found; child = child->next) {
    found = find_widget(GTK_WIDGET(child->data), type);
  }
  g_list_free(children);
  return found;
}

TEST(FindBar, ShowsWhichMatchIsSelectedWrapsAroundAndClosesBackToThePage) {
  LocalService service({"--pages", QUORVIN_KEYS_PAGES});
  run_application([&](shell::AppHandle app) {
    auto main = app.window(config::kMainWindow);
    ASSERT_TRUE(wait_for_url(*main, std::string(config::kDashboardUrl)));
    GtkWidget* window = main->gtk_window();
    GtkWidget* bar = find_widget(window, GTK_TYPE_SEARCH_BAR);
    GtkWidget* entry = find_widget(bar, GTK_TYPE_SEARCH_ENTRY);
    GtkWidget* position = find_widget(bar, GTK_TYPE_LABEL);
    ASSERT_TRUE(bar && entry && position);
    const auto xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
    // Every call first puts the pointer back inside the window, because the keyboard focus follows
    // it when no window manager runs.
    const auto keys = [&](const std::string& what) {
      return std::system(("xdotool mousemove --window " + xid + " 700 500 " + what).c_str()) == 0;
    };
    const auto shows = [&](const std::string& text) {
      return wait_until([&] { return gtk_label_get_text(GTK_LABEL(position)) == text; });
    };
    const auto error_style = [&] {
      return gtk_style_context_has_class(gtk_widget_get_style_context(entry),
                                         GTK_STYLE_CLASS_ERROR);
    };
    const auto scrolled = [&] { return evaluate(*main, "scrollY").get<double>(); };

    ASSERT_TRUE(keys("key ctrl+f type --delay 30 ZANZIBAR"));
    ASSERT_TRUE(shows("1 of 2")) << gtk_label_get_text(GTK_LABEL(position));
    // The scroll position first seen under each label. Coming back to a label must bring the page
    // back to about the same place.
    std::map<std::string, double> at = {{"1 of 2", scrolled()}};
    struct Step {
      const char* key;
      const char* shown;
    };
    // With two matches, only the first step forward and the last step back stay inside the list.
    // The six between them wrap: Return goes from 2 to 1, then shift+Return from 1 back to 2.
    const Step steps[] = {{"Return", "2 of 2"},       {"Return", "1 of 2"},
                          {"shift+Return", "2 of 2"}, {"F3", "1 of 2"},
                          {"shift+F3", "2 of 2"},     {"ctrl+g", "1 of 2"},
                          {"ctrl+shift+g", "2 of 2"}, {"ctrl+shift+g", "1 of 2"}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.key);
      ASSERT_TRUE(keys(std::string("key ") + step.key));
      EXPECT_TRUE(shows(step.shown)) << gtk_label_get_text(GTK_LABEL(position));
      // The label can change before the page has finished scrolling, so the position is read a
      // little later.
      settle(200ms);
      const double y = scrolled();
      // emplace() leaves an existing entry alone, so `it` holds the earlier position when the
      // label was seen before.
      if (auto [it, first] = at.emplace(step.shown, y); !first) {
        EXPECT_NEAR(it->second, y, 100) << "the page selects another match than the bar shows";
      }
    }
    // The matches must lie at different heights, or the comparisons above could not tell them
    // apart.
    EXPECT_LT(at["1 of 2"], at["2 of 2"]);
    EXPECT_FALSE(error_style());

    // The entry still has the focus, so this makes the text "ZANZIBARx", which the page does not
    // contain.
    ASSERT_TRUE(keys("type x"));
    EXPECT_TRUE(shows("No matches"));
    EXPECT_TRUE(error_style());
    ASSERT_TRUE(keys("key BackSpace"));
    EXPECT_TRUE(shows("1 of 2"));
    EXPECT_FALSE(error_style());

    ASSERT_TRUE(keys("key Escape"));
    EXPECT_TRUE(wait_until([&] { return !gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar)); }));
    EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(main->web_view())));
  });
}

}  // namespace
}  // namespace quorvin::testing
