#include "shell/core/web_context.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "shell/assets/asset_scheme.hpp"
#include "shell/core/languages.hpp"
#include "shell/foundation/main_thread.hpp"
#include "shell/web_process/request_guard.hpp"

namespace quorvin::shell {
namespace {

// The C strings of `list`, ended by a null, as GLib and WebKit take a string list; valid while
// `list` is.
std::vector<const char*> null_terminated(const std::vector<std::string>& list) {
  std::vector<const char*> strv;
  strv.reserve(list.size() + 1);
  for (const auto& item : list) strv.push_back(item.c_str());
  strv.push_back(nullptr);
  return strv;
}

std::string user_folder(const char* base, const std::string& identifier) {
  GCharPtr path(g_build_filename(base, identifier.c_str(), nullptr));
  return path.get();
}

// A missing or unreadable test certificate only means the local service is not trusted: the
// startup page then shows its unavailable message, which is what a user would see anyway.
void trust_test_certificate(WebKitWebContext* context, const TrustedTestCertificate& trusted) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(trusted.pem_file.c_str(), &error);
  if (!certificate) {
    std::fprintf(stderr, "test certificate %s not loaded: %s\n", trusted.pem_file.c_str(),
                 error ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, trusted.host.c_str());
  g_object_unref(certificate);
}

// Hands the web process extension its origins. Set before the context starts a web process, and
// read by each one as it starts, so no page ever sees or changes them. Without the extension a
// refused top-level address is still refused, when its response arrives.
void guard_top_level_requests(WebKitWebContext* context, const TopLevelRequestGuard& guard) {
  const auto folder = guard.private_dir / kWebProcessExtensionFolder;
  std::error_code error;
  if (guard.private_dir.empty() ||
      !std::filesystem::is_regular_file(folder / kWebProcessExtensionFile, error)) {
    std::fprintf(stderr,
                 "web process extension missing in %s: refused top-level addresses are stopped "
                 "only when their response arrives\n",
                 folder.c_str());
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  // The context takes the floating reference.
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_strv(null_terminated(guard.origins).data(), -1));
}

// Cookies kept on disk beside the rest of the website data, so a sign-in survives a restart (and
// a crash: each cookie is written as it is set); none for a site other than the page's own.
void keep_cookies(WebKitWebContext* context, const std::string& data_folder) {
  WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(context);
  GCharPtr file(g_build_filename(data_folder.c_str(), "cookies.sqlite", nullptr));
  webkit_cookie_manager_set_persistent_storage(cookies, file.get(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
}

// Pages see the user's languages (navigator.languages, Accept-Language), and text fields are
// checked in them. A language without an installed dictionary is left out by the spell checker
// itself: without any, nothing is checked and nothing is reported.
void follow_user_languages(WebKitWebContext* context) {
  const auto names = user_language_names();
  if (const auto tags = preferred_languages(names); !tags.empty()) {
    webkit_web_context_set_preferred_languages(context, null_terminated(tags).data());
  }
  if (const auto dictionaries = spelling_languages(names); !dictionaries.empty()) {
    webkit_web_context_set_spell_checking_languages(context, null_terminated(dictionaries).data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
  }
}

}  // namespace

std::expected<GObjectPtr<WebKitWebContext>, std::string> create_web_context(
    const Context& context) {
  require_main_thread("create_web_context");
  const std::string& id = context.config.identifier;
  const std::string data_folder = user_folder(g_get_user_data_dir(), id);
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_folder.c_str(), "base-cache-directory",
      user_folder(g_get_user_cache_dir(), id).c_str(), nullptr));
  GObjectPtr<WebKitWebContext> web_context(
      webkit_web_context_new_with_website_data_manager(data.get()));
  if (!web_context) return std::unexpected("cannot create the web context");
  keep_cookies(web_context.get(), data_folder);
  if (!context.names.asset_scheme.empty()) {
    register_asset_scheme(web_context.get(), context.assets, context.config.content_security_policy,
                          context.names.asset_scheme);
  }
  follow_user_languages(web_context.get());
  if (context.test_certificate)
    trust_test_certificate(web_context.get(), *context.test_certificate);
  if (context.top_level_requests)
    guard_top_level_requests(web_context.get(), *context.top_level_requests);
  for (const auto& host : context.prefetch_hosts) {
    webkit_web_context_prefetch_dns(web_context.get(), host.c_str());
  }
  return web_context;
}

}  // namespace quorvin::shell
