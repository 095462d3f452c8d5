// The asset scheme in a real web view: the startup page and its files are served under the
// policy in force, the policy reaches WebKit as a header and WebKit enforces it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "brotli_fixture.hpp"
#include "config/config.hpp"
#include "shell/assets/asset_resolver.hpp"
#include "shell/assets/asset_scheme.hpp"

namespace quorvin::shell {
namespace {

using nlohmann::json;

// Runs the main loop until `done` holds or `timeout_ms` passes; reports whether `done` held.
bool spin_until(const std::function<bool()>& done, guint timeout_ms = 10000) {
  bool timed_out = false;
  const guint timer = g_timeout_add(
      timeout_ms, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return done();
}

struct WidgetDeleter {
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};
struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// One web view in a window, on its own ephemeral web context with the asset scheme.
class AssetView {
 public:
  AssetView(const AssetTable& assets, std::string policy, const std::string& init_script = "") {
    context_.reset(webkit_web_context_new_ephemeral());
    register_asset_scheme(context_.get(), assets, std::move(policy), "quorvin");
    g_autoptr(WebKitUserContentManager) scripts = webkit_user_content_manager_new();
    if (!init_script.empty()) {
      g_autoptr(WebKitUserScript) script =
          webkit_user_script_new(init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(scripts, script);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", scripts, nullptr));
    window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_));
    gtk_widget_show_all(window_.get());
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         static_cast<AssetView*>(self)->loaded_ = true;
                     }),
                     this);
  }
  AssetView(const AssetView&) = delete;
  AssetView& operator=(const AssetView&) = delete;

  bool load(const char* uri) {
    loaded_ = false;
    webkit_web_view_load_uri(view_, uri);
    return spin_until([this] { return loaded_; });
  }

  // Runs `body` as an async function in the page and returns its result as JSON.
  json run(const std::string& body) {
    struct Outcome {
      bool done = false;
      json value;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& out = *static_cast<Outcome*>(data);
          g_autoptr(GError) error = nullptr;
          g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          g_autofree char* text = value ? jsc_value_to_json(value, 0) : nullptr;
          out.value = text ? json::parse(text) : json{{"error", error ? error->message : "?"}};
          out.done = true;
        },
        &outcome);
    EXPECT_TRUE(spin_until([&] { return outcome.done; })) << body;
    return outcome.value;
  }

 private:
  // Declared first, so it goes last: after the window and the view in it.
  std::unique_ptr<WebKitWebContext, ObjectDeleter> context_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  std::unique_ptr<GtkWidget, WidgetDeleter> window_;
  bool loaded_ = false;
};

std::string hash_source(std::string_view script) {
  g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_autofree char* base64 = g_base64_encode(digest, length);
  return "'sha256-" + std::string(base64) + "'";
}

class AssetSchemeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
};

TEST_F(AssetSchemeTest, StartupPageRunsUnderItsServedPolicy) {
  const Context context = config::build_context();
  // The probe goes to a closed port, so the page settles on its unavailable message.
  const std::string global =
      "window.__QUORVIN_STARTUP__ = { dashboard: "
      "\"https://127.0.0.1:9/dashboard\", catalog: " +
      std::string(config::startup_catalog()) + ", minimumAndroidWebView: 0 };";
  AssetView view(context.assets, context.config.content_security_policy, global);
  ASSERT_TRUE(view.load("quorvin://localhost/"));

  const auto expected_policy =
      serve_asset(context.assets, context.config.content_security_policy, "/")
          ->content_security_policy.value();
  ASSERT_NE(expected_policy.find(context.assets.script_hashes[0]), std::string::npos);

  // The script ran (texts filled in, unavailable shown); the style sheet and the logo loaded.
  ASSERT_EQ(view.run(R"(
    const button = document.querySelector("button");
    for (let i = 0; i < 200 && button.hidden; ++i) await new Promise((r) => setTimeout(r, 25));
    return !button.hidden;)"),
            true);
  const json page = view.run(R"(
    const image = document.querySelector("img");
    await image.decode().catch(() => {});
    return {
      lang: document.documentElement.lang,
      status: document.querySelector("h1").textContent,
      retry: document.querySelector("button").textContent,
      busy: document.querySelector("main").getAttribute("aria-busy"),
      children: [...document.querySelector("main").children].map((e) => e.tagName),
      logo: image.naturalWidth,
      background: getComputedStyle(document.documentElement).backgroundColor,
      title: document.title,
    };)");
  const auto catalog = json::parse(config::startup_catalog());
  const std::string lang = page.value("lang", "");
  ASSERT_TRUE(catalog["messages"].contains(lang)) << page.dump();
  EXPECT_EQ(page["status"], catalog["messages"][lang]["unavailable"]);
  EXPECT_EQ(page["retry"], catalog["messages"][lang]["retry"]);
  EXPECT_EQ(page["busy"], "false");
  EXPECT_EQ(page["children"], json::array({"IMG", "H1", "BUTTON"}));
  EXPECT_EQ(page["logo"], 64);
  EXPECT_EQ(page["background"], "rgb(10, 10, 15)");
  EXPECT_EQ(page["title"], "Quorvin");

  // An inline script added now is refused, and the refusal names the policy that was served.
  EXPECT_EQ(view.run(R"(
    const refused = new Promise((resolve) => document.addEventListener(
        "securitypolicyviolation", (e) => resolve(e.originalPolicy), { once: true }));
    const script = document.createElement("script");
    script.textContent = "window.injected = true;";
    document.body.append(script);
    const policy = await Promise.race([refused, new Promise((r) => setTimeout(r, 3000))]);
    return [window.injected ?? false, policy ?? null];)"),
            json::array({false, expected_policy}));
}

TEST_F(AssetSchemeTest, PolicyAdmitsHashedAndSameSchemeScriptsOnly) {
  const std::string hashed = "window.hashedRan = true;";
  testing::AssetFixture fixture;
  fixture
      .add("/index.html", "<!doctype html><script>window.inlineRan = true;</script><script>" +
                              hashed + "</script><script src=\"ok.js\"></script>")
      .add("/ok.js", "window.externalRan = true;");
  AssetTable assets = fixture.table();
  assets.inline_hashes["/index.html"].scripts = {hash_source(hashed)};

  // No script-src: the shell makes one from default-src plus the page's hash.
  AssetView view(assets, "default-src 'self'");
  ASSERT_TRUE(view.load("quorvin://localhost/index.html"));
  EXPECT_EQ(view.run("return [window.inlineRan ?? false, window.hashedRan ?? false, "
                     "window.externalRan ?? false];"),
            json::array({false, true, true}));

  // Requests from the page: an encoded name, an unknown path, and the headers they come with.
  const json answers = view.run(R"(
    const get = async (path) => {
      const r = await fetch(path);
      const header = (name) => r.headers.get(name);
      return [r.status, header("content-type"), header("x-content-type-options"),
              header("content-security-policy"), await r.text()];
    };
    return [await get("ok%2Ejs"), (await get("missing/")).slice(0, 4)];)");
  const std::string policy = "default-src 'self'; script-src 'self' " + hash_source(hashed);
  EXPECT_EQ(answers, json::array({json::array({200, "text/javascript", "nosniff", nullptr,
                                               "window.externalRan = true;"}),
                                  json::array({200, "text/html", "nosniff", policy})}));
}

}  // namespace
}  // namespace quorvin::shell
