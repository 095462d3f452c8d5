// Web content stays contained. A page of the dashboard's origin frames another origin (the local
// service under another name), which tries what a hostile page would; nothing it does writes to
// the disk, asks for credentials, or leaves the window dead or on an error page.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"
#include "support/recording_browser.hpp"
#include "support/x_input.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every file under `folder` outside the hidden folders (where the web view keeps its own data),
// with its contents.
std::map<fs::path, std::string> user_files(const fs::path& folder) {
  std::map<fs::path, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[it->path()] = read_record(it->path());
  }
  return files;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The file choosers the shell has open.
std::vector<GtkFileChooser*> open_file_choosers() {
  std::vector<GtkFileChooser*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found.push_back(GTK_FILE_CHOOSER(item->data));
    }
  }
  g_list_free(windows);
  return found;
}

// The file chooser the shell opened, if one is open.
GtkFileChooser* open_file_chooser() {
  const auto found = open_file_choosers();
  return found.empty() ? nullptr : found.back();
}

// Cancels every open file chooser, as a user would; returns how many there were.
std::size_t cancel_file_choosers() {
  const auto found = open_file_choosers();
  for (GtkFileChooser* chooser : found) {
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  }
  return found.size();
}

// Widgets the web view shows over its page (its own authentication dialog is one).
int overlays(shell::Window& window) {
  int count = 0;
  gtk_container_forall(
      GTK_CONTAINER(window.web_view()),
      [](GtkWidget*, gpointer counter) { ++*static_cast<int*>(counter); }, &count);
  return count;
}

class Containment : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(record_); }

  // The host page on the dashboard's origin, framing `frame` of the other origin.
  void open_host(shell::AppHandle app, shell::Window& main, const std::string& frame = "") {
    // After the startup page has moved on, so that it does not replace the host page.
    ASSERT_TRUE(wait_for_url(main, dashboard_));
    other_ = second_origin(app);
    const std::string url = origin_ + "/host" + (frame.empty() ? "" : "?frame=" + frame);
    main.navigate(url);
    ASSERT_TRUE(wait_for_url(main, url));
  }
  bool frame_reported(shell::Window& main, const std::string& report) {
    return wait_until([&] {
      return evaluate(main, "window.frameReports.includes(" + json(report).dump() + ")") ==
             json(true);
    });
  }

  const fs::path record_ = install_recording_browser();
  LocalService service_{{"--pages", QUORVIN_TEST_PAGES}};
  const std::string origin_ = service_origin();
  const std::string dashboard_{config::kDashboardUrl};
  std::string other_;
};

TEST_F(Containment, NoDownloadWithoutTheUsersOwnGestureAndThenOnlyWhereTheUserChooses) {
  const fs::path home = std::getenv("HOME");
  write_file(home / "notes.txt", "ORIGINAL");
  write_file(home / "Downloads" / "notes.txt", "ORIGINAL");
  const auto before = user_files(home);
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_host(app, *main, "hostile-downloads"));
    ASSERT_TRUE(frame_reported(*main, "downloads tried"));
    // The top document's own script-clicked download has a gesture the web view believes in,
    // but no input of the user's.
    evaluate(*main,
             "const a = document.createElement('a'); a.download = 'script.txt'; "
             "a.href = URL.createObjectURL(new Blob(['SCRIPT'])); document.body.append(a); "
             "a.click(); true");
    settle(2s);
    EXPECT_EQ(user_files(home), before);
    EXPECT_EQ(open_file_chooser(), nullptr);

    // The user's own click on a download of the dashboard: the save dialog asks, offering the
    // suggested name without its path, and the file goes where the user said.
    ASSERT_TRUE(click_element(*main, "export"));
    ASSERT_TRUE(wait_until([] { return open_file_chooser() != nullptr; }));
    GtkFileChooser* chooser = open_file_chooser();
    g_autofree char* offered = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(offered, "report.csv");
    fs::create_directories(home / "chosen");
    const fs::path chosen = home / "chosen" / "export.csv";
    gtk_file_chooser_set_current_folder(chooser, chosen.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, chosen.filename().c_str());
    // The dialog reads the folder first; then the user's "Save".
    ASSERT_TRUE(wait_until([&] {
      g_autofree char* name = gtk_file_chooser_get_filename(chooser);
      return name && chosen == name;
    }));
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
    EXPECT_TRUE(wait_until([&] { return read_record(home / "chosen" / "export.csv") == "a,b"; }));

    // Cancelled in the dialog: nothing is written.
    ASSERT_TRUE(click_element(*main, "export"));
    ASSERT_TRUE(wait_until([] { return open_file_chooser() != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(open_file_chooser()), GTK_RESPONSE_CANCEL);
    settle(1s);
    auto after = user_files(home);
    after.erase(home / "chosen" / "export.csv");
    EXPECT_EQ(after, before);
  });
}

TEST_F(Containment, OneClickAdmitsOneDownloadHoweverManyThePageStarts) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, dashboard_));
    const std::string stream = origin_ + "/download-stream";
    main->navigate(stream);
    ASSERT_TRUE(wait_for_url(*main, stream));
    settle(500ms);
    EXPECT_TRUE(open_file_choosers().empty());
    ASSERT_TRUE(click_element(*main, "text"));
    ASSERT_TRUE(wait_until([] { return !open_file_choosers().empty(); }));
    settle(2500ms);  // longer than an input counts as recent
    EXPECT_EQ(cancel_file_choosers(), 1u);
    settle(300ms);
    // The next click is another input, for one more.
    ASSERT_TRUE(click_element(*main, "text"));
    ASSERT_TRUE(wait_until([] { return !open_file_choosers().empty(); }));
    settle(1s);
    EXPECT_EQ(cancel_file_choosers(), 1u);
  });
}

// A user activation lasts as long as in a browser: an export that starts 3 s after the click
// gets its dialog, and the same click admits no second download.
TEST_F(Containment, ADownloadSecondsAfterTheClickStillAsks) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, dashboard_));
    const std::string page = origin_ + "/delayed-download";
    main->navigate(page);
    ASSERT_TRUE(wait_for_url(*main, page));
    ASSERT_TRUE(click_element(*main, "export"));
    ASSERT_TRUE(wait_until([] { return !open_file_choosers().empty(); }, 8s));
    g_autofree char* name = gtk_file_chooser_get_current_name(open_file_chooser());
    EXPECT_STREQ(name, "export.csv");
    settle(1500ms);  // past the second download
    EXPECT_EQ(cancel_file_choosers(), 1u);
  });
}

TEST_F(Containment, AuthenticationAndPermissionRequestsAreRefusedWithoutAPrompt) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    const int own_widgets = overlays(*main);
    ASSERT_NO_FATAL_FAILURE(open_host(app, *main, "hostile-auth"));
    ASSERT_TRUE(frame_reported(*main, "challenging"));
    settle(2s);  // the frame's top.location to a challenge follows
    EXPECT_EQ(overlays(*main), own_widgets);
    EXPECT_EQ(main->url(), origin_ + "/host?frame=hostile-auth");

    // A top-level navigation to another origin that answers with a challenge.
    main->navigate(other_ + "/__answer?status=401&header=WWW-Authenticate:%20Basic%20realm%3Dx");
    settle(1500ms);
    EXPECT_EQ(overlays(*main), own_widgets);
    EXPECT_EQ(service_.stats()["authorizations"], 0);

    ASSERT_TRUE(wait_for_url(*main, origin_ + "/host?frame=hostile-auth"));
    // Every permission a page may ask for is refused (a missing device may refuse first).
    EXPECT_EQ(evaluate_async(*main, R"(
      const outcome = (promise) => promise.then(() => 'granted', () => 'refused');
      return {
        geolocation: await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
            () => resolve('granted'), () => resolve('refused'))),
        media: navigator.mediaDevices
            ? await outcome(navigator.mediaDevices.getUserMedia({ audio: true }))
            : 'refused',
        notification: await Notification.requestPermission(),
      };)"),
              json::parse(R"({"geolocation": "refused", "media": "refused",
                              "notification": "denied"})"));
  });
}

TEST_F(Containment, AWebProcessThatEndsBringsTheDashboardBackUnlessItKeepsEnding) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, dashboard_));

    ::testing::internal::CaptureStderr();
    webkit_web_view_terminate_web_process(main->web_view());
    EXPECT_TRUE(wait_for_url(*main, dashboard_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "the main window's page stopped: it was ended\n");

    // A frame that redirects to a file makes the web view end its process.
    ASSERT_NO_FATAL_FAILURE(open_host(app, *main, "hostile-crash"));
    EXPECT_TRUE(wait_for_url(*main, dashboard_));

    // A third end within a minute: the startup page waits for the user's retry.
    webkit_web_view_terminate_web_process(main->web_view());
    const std::string waiting = startup_url() + "#retry";
    ASSERT_TRUE(wait_for_url(*main, waiting));
    const json probes = service_.stats();
    settle(1500ms);
    EXPECT_EQ(main->url(), waiting);
    EXPECT_EQ(service_.stats(), probes) << "no probe until the user asks";
    EXPECT_EQ(evaluate(*main, "document.querySelector('button').hidden"), false);
    evaluate(*main, "document.querySelector('button').click(); true");
    EXPECT_TRUE(wait_for_url(*main, dashboard_));
  });
}

TEST_F(Containment, OneGestureOpensAtMostOneBrowserWindow) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_host(app, *main));
    ASSERT_TRUE(click_element(*main, "popups"));
    ASSERT_TRUE(wait_until([&] { return !read_record(record_).empty(); }));
    settle(1500ms);
    EXPECT_EQ(read_record(record_), "https://example.com/popup-0\n");
  });
}

// A gesture the web view believes in without any input of the user's (the shell's own script
// evaluations are such gestures) opens the browser twice per page load; after that only the
// user's input does, and the next load gets two again.
TEST_F(Containment, WithoutInputAPageLoadOpensTheBrowserTwiceAtMost) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_host(app, *main));
    const auto open_quietly = [&](const std::string& name) {
      evaluate(*main, "window.open('https://example.com/" + name + "'); true");
      settle(400ms);  // longer than the spacing between such windows
    };
    for (const char* name : {"quiet-0", "quiet-1", "quiet-2", "quiet-3"}) open_quietly(name);
    ASSERT_TRUE(click_element(*main, "popups"));
    ASSERT_TRUE(wait_until([&] { return read_record(record_).ends_with("popup-0\n"); }));
    open_quietly("quiet-4");
    main->navigate(origin_ + "/host?again");
    ASSERT_TRUE(wait_for_url(*main, origin_ + "/host?again"));
    for (const char* name : {"reloaded-0", "reloaded-1", "reloaded-2"}) open_quietly(name);
    EXPECT_EQ(read_record(record_),
              "https://example.com/quiet-0\nhttps://example.com/quiet-1\n"
              "https://example.com/popup-0\n"
              "https://example.com/reloaded-0\nhttps://example.com/reloaded-1\n");
  });
}

TEST_F(Containment, NoErrorPageIsLeftInTheWindow) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, dashboard_));
    const std::string refused_targets[] = {
        // A redirect of the dashboard's origin to the startup page's own address.
        origin_ + "/__answer?status=301&header=Location:%20quorvin://localhost/index.html",
        // A redirect to another origin, and an address whose host does not exist.
        origin_ + "/__answer?status=302&header=Location:%20https://example.invalid/",
        "https://example.invalid/",
    };
    for (const auto& target : refused_targets) {
      SCOPED_TRACE(target);
      main->navigate(target);
      settle(1500ms);
      EXPECT_EQ(evaluate(*main, "location.href"), dashboard_);
      EXPECT_EQ(evaluate(*main, "document.getElementById('dashboard') !== null"), true);
    }
    (void)app;
  });
}

// The context menu offers nothing that saves to the disk or opens a window of the shell; a link
// of another origin can be opened in the browser.
TEST_F(Containment, TheContextMenuKeepsToCopyPasteAndTheBrowser) {
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_NO_FATAL_FAILURE(open_host(app, *main));
    ASSERT_TRUE(click_element(*main, "elsewhere", "", 3));
    GtkMenu* menu = nullptr;
    ASSERT_TRUE(wait_until([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) menu = GTK_MENU(child);
      }
      g_list_free(windows);
      return menu != nullptr;
    }));
    std::vector<std::string> labels;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget* last = nullptr;
    for (GList* item = items; item; item = item->next) {
      if (!GTK_IS_MENU_ITEM(item->data) || GTK_IS_SEPARATOR_MENU_ITEM(item->data)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
      labels.emplace_back(label ? label : "");
      last = GTK_WIDGET(item->data);
    }
    g_list_free(items);
    EXPECT_EQ(labels, (std::vector<std::string>{"Copy Link Loc_ation", "Open Link in Browser"}));
    ASSERT_TRUE(last);
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), last, TRUE);
    EXPECT_TRUE(
        wait_until([&] { return read_record(record_) == "https://example.com/elsewhere\n"; }));
  });
}

}  // namespace
}  // namespace quorvin::testing
