#include "shell/core/downloads.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "base/text/file_name.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/foundation/fault.hpp"
#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {
namespace {

// The dialog and the download it decides, until the user has answered.
struct SaveQuestion {
  GObjectPtr<GtkFileChooserNative> chooser;
  GObjectPtr<WebKitDownload> download;
};

void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveQuestion> question(static_cast<SaveQuestion*>(data));
  barrier("the save dialog's answer", [&] {
    g_signal_handlers_disconnect_by_data(dialog, data);
    WebKitDownload* download = question->download.get();
    if (response != GTK_RESPONSE_ACCEPT) {
      webkit_download_cancel(download);
      return;
    }
    g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    // The web view takes the destination as a URI.
    g_autofree char* path = file && g_file_is_native(file) ? g_file_get_uri(file) : nullptr;
    if (!path) {
      webkit_download_cancel(download);
      return;
    }
    // The dialog asked before an existing file was chosen: replacing it is the user's choice.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path);
  });
}

// The window of the web view that started the download, if it still has one.
GtkWindow* window_of(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

gboolean decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  const bool asked = barrier("the download's destination", [&] {
    auto question = std::make_unique<SaveQuestion>();
    question->download = retain(download);
    question->chooser.reset(gtk_file_chooser_native_new(
        "Save File", window_of(download), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(question->chooser.get());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser,
                                      base::safe_file_name(suggested ? suggested : "").c_str());
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(question->chooser.get());
    gtk_native_dialog_set_modal(dialog, TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(answered), question.get());
    gtk_native_dialog_show(dialog);
    (void)question.release();  // freed by answered()
  });
  if (!asked) webkit_download_cancel(download);
  return TRUE;  // decided later, by the user
}

// The page's download ends without its file and the user sees nothing of it: why goes to the
// journal, unless the user (or the shell's own refusal) cancelled it.
void download_failed(WebKitDownload* download, GError* error, gpointer) {
  barrier("the download's failure", [&] {
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
      return;
    }
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
    log_cause("download", "the download did not complete",
              without_address(error ? error->message : "", address ? address : ""));
  });
}

}  // namespace

void ask_where_to_save(WebKitDownload* download) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(download_failed), nullptr);
}

}  // namespace quorvin::shell
