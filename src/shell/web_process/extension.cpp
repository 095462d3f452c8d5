// The web process extension. WebKit loads it into every web process of the application; it stops
// a top-level frame's request for an address outside the admitted origins, of any scheme that goes
// to a server, before the request is sent. Its only input is the list of origins that the
// application hands over when the web process starts: nothing a page does reaches it.

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>
#include <string_view>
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

// The same address, whatever its fragment (which is never sent).
bool same_address(std::string_view a, std::string_view b) {
  return a.substr(0, a.find('#')) == b.substr(0, b.find('#'));
}

// Where the page keeps the address of the top-level document request this guard last let out.
constexpr const char* kLastTopLevelRequest = "quorvin-last-top-level-request";

// Whether `uri` is requested by the top-level frame for its document, or by a redirect of that
// request. Nothing on the request says so for every address: the engine adds fetch metadata only
// to requests for addresses it counts as potentially trustworthy, none to a plain-http request for
// any other host. What it always provides is the page's address: from the moment the top-level
// frame starts a load, that is the address being loaded, and it follows the load's redirects. A
// page's own request for the same address is checked as well; it goes where the top-level frame
// may go. Without an address yet, every request is checked.
bool requests_top_level_document(WebKitWebPage* page, const char* uri,
                                 WebKitURIResponse* redirected) {
  const char* page_uri = webkit_web_page_get_uri(page);
  if (!page_uri || same_address(uri, page_uri)) return true;
  const char* from = redirected ? webkit_uri_response_get_uri(redirected) : nullptr;
  if (!from) return false;
  const auto* last =
      static_cast<const char*>(g_object_get_data(G_OBJECT(page), kLastTopLevelRequest));
  return same_address(from, page_uri) || (last && same_address(from, last));
}

bool admitted(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return false;
  if (!requests_top_level_document(page, uri, redirected)) return true;
  if (!top_level_request_admitted(uri, admitted_origins())) return false;
  g_object_set_data_full(G_OBJECT(page), kLastTopLevelRequest, g_strdup(uri), g_free);
  return true;
}

// Also called for each redirect, with the request that would follow it. A refused request is
// pointed at an address nothing serves rather than cancelled: a cancelled top-level request
// makes the frame show an empty document in place of its page, while this one fails in the web
// process and leaves the page as it was. No exception leaves this callback; one refuses.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected, gpointer) {
  bool pass = false;
  try {
    pass = admitted(page, request, redirected);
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
