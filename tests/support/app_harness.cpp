#include "support/app_harness.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "app/run.hpp"
#include "config/config.hpp"
#include "shell/core/app_core.hpp"
#include "support/glib_quark_table.hpp"
#include "support/temporary_folder.hpp"

namespace quorvin::testing {

void use_temporary_home() {
  static const bool done = [] {
    const std::filesystem::path home = make_temporary_folder("quorvin-test-home");
    for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", ".local/share"},
                                           {"XDG_CONFIG_HOME", ".config"},
                                           {"XDG_CACHE_HOME", ".cache"},
                                           {"XDG_STATE_HOME", ".local/state"}}) {
      std::filesystem::create_directories(home / folder);
      setenv(variable, (home / folder).c_str(), 1);
    }
    setenv("HOME", home.c_str(), 1);
    return true;
  }();
  (void)done;
}

namespace {
// At start, before a test points TMPDIR elsewhere for a case of its own.
const bool kTemporaryHomeAtStart = (use_temporary_home(), true);
}  // namespace

int run_application(const std::function<void(shell::AppHandle)>& body,
                    const std::function<void(shell::Context&)>& adjust, base::Clock clock) {
  // Before GTK's first window takes the process past the first table.
  keep_glib_quark_table();
  use_temporary_home();
  auto context = config::build_context();
  // The tests are not the executable: they find the shell's private files where they lie beside
  // the built one.
  if (context.top_level_requests) {
    context.top_level_requests->private_dir = shell::private_library_dir(QUORVIN_BINARY_DIR "/src");
  }
  if (adjust) adjust(context);
  auto app = assemble(clock ? std::move(clock) : base::monotonic_clock()).build(std::move(context));
  if (!app) {
    ADD_FAILURE() << "the application did not build: " << app.error();
    return -1;
  }
  bool ran = false;
  auto code = app->run([&](shell::AppHandle handle, shell::RunEvent& event) {
    on_run_event(handle, event);  // as the program passes every run event on
    if (!std::holds_alternative<shell::ReadyEvent>(event) || ran) return;
    ran = true;
    if (auto main = handle.window(config::kMainWindow)) wait_for_first_page(*main);
    body(handle);
    handle.exit(0);
  });
  if (!code) {
    ADD_FAILURE() << "the application stopped: " << code.error();
    return -1;
  }
  return *code;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Wake at least every few milliseconds so the deadline is honoured.
    guint tick = g_timeout_add(
        5, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (GSource* source = g_main_context_find_source_by_id(nullptr, tick)) {
      g_source_destroy(source);
    }
  }
  return true;
}

// When the set-up step returns, the web process that is to show the startup page is still
// starting. A load asked for meanwhile replaces the first one before it has begun, and on a busy
// machine that load now and then stalls for good: the connection to the service is made, its
// request is never sent, and neither load fails nor commits. Nobody can act on the window before
// it shows its first page, so a test waits for that too.
void wait_for_first_page(shell::Window& window) {
  wait_until(
      [&] {
        const nlohmann::json at = evaluate(window, "location.href");
        return at.is_string() && at != "about:blank";
      },
      15s);
}

namespace {

nlohmann::json wait_for_result(
    const std::function<void(std::function<void(nlohmann::json, std::string)>)>& start,
    std::chrono::milliseconds timeout) {
  auto result = std::make_shared<std::optional<nlohmann::json>>();
  start([result](nlohmann::json value, std::string error) {
    *result = error.empty() ? std::move(value) : nlohmann::json{{"error", error}};
  });
  if (!wait_until([&] { return result->has_value(); }, timeout)) {
    return nlohmann::json{{"error", "timed out"}};
  }
  return **result;
}

}  // namespace

nlohmann::json evaluate(shell::Window& window, const std::string& script,
                        std::chrono::milliseconds timeout) {
  return wait_for_result([&](auto done) { window.eval_with_result(script, std::move(done)); },
                         timeout);
}

nlohmann::json evaluate_async(shell::Window& window, const std::string& body,
                              std::chrono::milliseconds timeout) {
  return wait_for_result([&](auto done) { window.call_async_function(body, std::move(done)); },
                         timeout);
}

nlohmann::json invoke_command(shell::Window& window, const std::string& command,
                              const nlohmann::json& args) {
  return evaluate_async(window, "try { return { value: await window.__QUORVIN_IPC__.invoke(" +
                                    nlohmann::json(command).dump() + ", " + args.dump() +
                                    ") }; } catch (e) { return { error: String(e) }; }");
}

bool open_counting_events(shell::Window& window, const std::string& url, const std::string& event,
                          const std::string& counter) {
  window.navigate(url);
  if (!wait_for_url(window, url)) return false;
  const std::string target = "window[" + nlohmann::json(counter).dump() + "]";
  return evaluate(window, target + " = 0; addEventListener(" + nlohmann::json(event).dump() +
                              ", () => " + target + "++); true") == nlohmann::json(true);
}

bool wait_for_url(shell::Window& window, const std::string& url,
                  std::chrono::milliseconds timeout) {
  // The web view reports a new address as soon as a load starts; the document's own location
  // tells when it has arrived.
  const std::string check =
      "location.href === " + nlohmann::json(url).dump() + " && document.readyState === 'complete'";
  return wait_until(
      [&] { return window.url() == url && evaluate(window, check) == nlohmann::json(true); },
      timeout);
}

void settle(std::chrono::milliseconds duration) {
  bool over = false;
  const guint id = g_timeout_add(
      static_cast<guint>(duration.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  wait_until([&] { return over; }, duration + 5s);
  if (!over) g_source_remove(id);
}

std::string service_origin() {
  return std::string(config::kServiceOrigin);
}

std::string second_origin(shell::AppHandle app) {
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(QUORVIN_TEST_CERT_PATH, nullptr);
  EXPECT_TRUE(certificate) << QUORVIN_TEST_CERT_PATH;
  if (certificate) {
    webkit_web_context_allow_tls_certificate_for_host(app.core().web_context.get(), certificate,
                                                      "127.0.0.1");
    g_object_unref(certificate);
  }
  const std::string origin = service_origin();
  return "https://127.0.0.1" + origin.substr(origin.rfind(':'));
}

std::string startup_url() {
  return std::string(config::kStartupPageUrl);
}

}  // namespace quorvin::testing
