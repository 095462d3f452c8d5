/*
 * Connects the asset resolver to WebKitGTK's custom URI schemes. Registration hands the web
 * context a heap-allocated Scheme, which later requests read. A request passes from answer_request
 * to serve, which checks the origin, asks serve_asset for the content and finishes the request
 * with a response; failures finish it with an error instead.
 */
#include "shell/assets/asset_scheme.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include "shell/assets/asset_resolver.hpp"
#include "shell/foundation/barrier.hpp"

namespace quorvin::shell {
namespace {

// The table is borrowed and the policy owned; requests read both without changing them.
struct Scheme {
  const AssetTable* assets;
  std::string policy;
};

// WebKit calls this when it no longer needs the registration's data; the temporary unique_ptr
// takes ownership back and deletes it.
void destroy_scheme(gpointer data) {
  std::unique_ptr<Scheme>(static_cast<Scheme*>(data));
}

// Finishes the request, so callers must return without answering it again.
void fail(WebKitURISchemeRequest* request, const std::string& message) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
}

// The asset origin has the host "localhost" and no port; other hosts of the scheme get nothing.
bool on_asset_origin(WebKitURISchemeRequest* request) {
  g_autoptr(GUri) uri =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // An address that does not parse gives null and is refused. GLib reports an absent port as -1,
  // so even "localhost:80" does not match.
  return uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1;
}

void add_headers(SoupMessageHeaders* headers, const AssetResponse& answer) {
  // Setting the headers replaces the content type, so it travels among them.
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (answer.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer.content_security_policy->c_str());
  }
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& scheme = *static_cast<const Scheme*>(data);
  if (!on_asset_origin(request)) return fail(request, "not an address of the asset origin");
  auto answer =
      serve_asset(*scheme.assets, scheme.policy, webkit_uri_scheme_request_get_path(request));
  if (!answer) return fail(request, answer.error());

  // g_bytes_new copies the body, because WebKit may read the stream after this function has
  // returned and `answer` is gone.
  g_autoptr(GBytes) body = g_bytes_new(answer->body.data(), answer->body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  add_headers(headers, *answer);
  // The response takes ownership of the headers; without the steal they would be released twice.
  webkit_uri_scheme_response_set_http_headers(response, g_steal_pointer(&headers));
  // Kept as the last step: whatever fails before it leaves the request unfinished, so
  // answer_request can still finish it with an error.
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// A request that fails on our side is still finished, so the page does not wait for it.
void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  if (!barrier("the asset scheme", [&] { serve(request, data); })) {
    fail(request, "the asset could not be served");
  }
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets, std::string policy,
                           const std::string& scheme) {
  // Ownership passes to WebKit through release(), with destroy_scheme as its counterpart.
  auto state = std::make_unique<Scheme>(Scheme{&assets, std::move(policy)});
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_request, state.release(),
                                         destroy_scheme);
}

}  // namespace quorvin::shell
