// The baseline of the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1 program needs to do
// the shell's start-up flow. It opens a 1280 x 800 window on the same startup page (read from the
// source folder, served on the same scheme so the service's CORS answer applies), which probes
// the service and replaces itself with the dashboard.
//   bare_webkit [--shell-rendering] [--direct]
// --shell-rendering takes the shell's own rendering choice (the same code: no DMA-BUF renderer and
// no compositing where rendering is in software); without it WebKit's defaults hold. --direct
// loads the dashboard at once, without the startup page: the floor of any flow.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/core/rendering.hpp"

namespace {

const char* content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  g_autofree char* file = g_build_filename(QUORVIN_BENCH_STARTUP_DIR, path.c_str(), nullptr);
  char* contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(file, &contents, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(contents, length, g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length),
                                   content_type(path));
}

std::string startup_global() {
  return std::string("window.__QUORVIN_STARTUP__ = { dashboard: '") + QUORVIN_BENCH_DASHBOARD +
         "', catalog: { defaultLocale: 'en', messages: { en: { unavailable: 'Quorvin is not "
         "available', retry: 'Try again' } } }, minimumAndroidWebView: 0 };";
}

}  // namespace

int main(int argc, char** argv) {
  bool shell_rendering = false, direct = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    shell_rendering |= option == "--shell-rendering";
    direct |= option == "--direct";
  }
  if (shell_rendering) quorvin::shell::prepare_rendering();
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "quorvin", serve, nullptr, nullptr);
  if (GTlsCertificate* certificate =
          g_tls_certificate_new_from_file(QUORVIN_BENCH_CERT_FILE, nullptr)) {
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
    g_object_unref(certificate);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(startup_global().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  if (shell_rendering) quorvin::shell::choose_rendering_mode(WEBKIT_WEB_VIEW(view));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           direct ? QUORVIN_BENCH_DASHBOARD : "quorvin://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
