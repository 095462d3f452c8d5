// The web process extension. WebKit loads it into every web process of the application; it stops
// a top-level frame's request for an address outside the admitted origins before the request is
// sent. Its only input is the list of origins that the application hands over when the web
// process starts: nothing a page does reaches it.

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shell/web_process/request_guard.hpp"

namespace {

using quorvin::shell::kRefusedRequestUri;
using quorvin::shell::kRequestGuardDataType;
using quorvin::shell::top_level_request_admitted;

// Written once, while the web process starts, before any page exists; only read afterwards.
std::vector<std::string>& admitted_origins() {
  static std::vector<std::string> origins;
  return origins;
}

// The request of a top-level document. The loader writes the fetch destination itself, and no
// page can set a header whose name starts with "Sec-": a nested frame's request says "iframe" or
// "frame", a page's own fetch "empty", and so on.
bool requests_top_level_document(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* destination =
      headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  return destination && std::strcmp(destination, "document") == 0;
}

bool admitted(WebKitURIRequest* request) {
  if (!requests_top_level_document(request)) return true;
  const char* uri = webkit_uri_request_get_uri(request);
  return uri && top_level_request_admitted(uri, admitted_origins());
}

// Also called for each redirect, with the request that would follow it. A refused request is
// pointed at an address nothing serves rather than cancelled: a cancelled top-level request
// makes the frame show an empty document in place of its page, while this one fails in the web
// process and leaves the page as it was. No exception leaves this callback; one refuses.
gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  bool pass = false;
  try {
    pass = admitted(request);
  } catch (...) {
    pass = false;
  }
  if (!pass) webkit_uri_request_set_uri(request, kRefusedRequestUri);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

// Data of any other shape admits no origin: every top-level http(s) request is then stopped.
void read_origins(GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(kRequestGuardDataType))) return;
  gsize count = 0;
  // The strings belong to `data`; only the array is ours.
  const std::unique_ptr<const gchar*, decltype(&g_free)> strings(g_variant_get_strv(data, &count),
                                                                 g_free);
  for (gsize i = 0; i < count; ++i) admitted_origins().emplace_back(strings.get()[i]);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* data) {
  try {
    read_origins(data);
  } catch (...) {
    admitted_origins().clear();
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
