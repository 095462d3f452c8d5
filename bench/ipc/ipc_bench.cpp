// Command round trip through the bridge (page script -> native secret check, shape, permission
// and dispatch -> page) against the bare round trip the bridge is built on: a message handler
// with reply in the page's own world that answers at once. Both run in the same web view, in
// alternating batches.
//
//   tests/support/gui-session build/bench/bench/ipc/ipc_bench [calls per batch] [batches]

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "oauth/pending_deep_links.hpp"
#include "shell/core/app_core.hpp"
#include "shell/core/builder.hpp"

namespace {

using namespace quorvin;
using nlohmann::json;

constexpr char kPage[] = "<!doctype html><meta charset=utf-8><title>bench</title>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, body, sizeof kPage - 1, "text/html");
  g_object_unref(body);
}

gboolean answer_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) {
  shell::GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), "x"));
  webkit_script_message_reply_return_value(reply, answer.get());
  return TRUE;
}

// The five commands granted to the bench page, as the product grants them to the dashboard.
shell::AccessControl bench_access() {
  shell::ResolvedPermissions tables;
  for (const auto name : kCommandNames) {
    tables.allowed[std::string(name)] = {
        shell::Grant{"bench://localhost", {"main"}, {}, std::nullopt}};
  }
  auto access = shell::AccessControl::compile(tables, "quorvin://localhost");
  if (!access) {
    std::fprintf(stderr, "%s\n", access.error().c_str());
    std::exit(1);
  }
  return std::move(*access);
}

// The page's clock (performance.now) counts in whole milliseconds here, so calls are timed in
// batches; with 200 calls a batch resolves 0.005 ms per call, a fiftieth of the bare round trip.
//
// One round: @BATCHES@ pairs of batches of @CALLS@ sequential round trips each, the bare one and
// the bridge one alternating (which goes first alternates too), so both see the same load.
// Returns the per-batch times of each, in milliseconds.
constexpr std::string_view kRound = R"js(
  const api = window.__QUORVIN_IPC__;
  const bare = window.webkit.messageHandlers.bare;
  const bareBatch = async () => {
    const t = performance.now();
    for (let i = 0; i < @CALLS@; i++) await bare.postMessage('x');
    return performance.now() - t;
  };
  const bridgeBatch = async () => {
    const t = performance.now();
    for (let i = 0; i < @CALLS@; i++) {
      await api.invoke('read_desktop_notification', { binding: 'b' }).then(() => 0, () => 1);
    }
    return performance.now() - t;
  };
  const times = { bare: [], bridge: [] };
  for (let b = 0; b < @BATCHES@; b++) {
    if (b % 2) {
      times.bridge.push(await bridgeBatch());
      times.bare.push(await bareBatch());
    } else {
      times.bare.push(await bareBatch());
      times.bridge.push(await bridgeBatch());
    }
  }
  return times;
)js";

std::string round_script(int calls, int batches) {
  std::string script(kRound);
  for (const auto& [key, value] : {std::pair{std::string_view("@CALLS@"), calls},
                                   std::pair{std::string_view("@BATCHES@"), batches}}) {
    for (auto at = script.find(key); at != std::string::npos; at = script.find(key)) {
      script.replace(at, key.size(), std::to_string(value));
    }
  }
  return script;
}

struct Run {
  int calls;
  int batches;
  std::vector<double> bare;    // ms per call, per batch
  std::vector<double> bridge;  // ms per call, per batch
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void next_round(shell::AppHandle app, std::shared_ptr<shell::Window> window,
                std::shared_ptr<Run> run, int round) {
  if (round > 1) {  // round 0 warms up, round 1 is measured
    const double bare = median(run->bare), bridge = median(run->bridge);
    std::printf("%zu batches of %d calls each, medians per call:\n", run->bare.size(), run->calls);
    std::printf("bare message-with-reply round trip: %.4f ms\n", bare);
    std::printf("command round trip through bridge: %.4f ms\n", bridge);
    std::printf("ratio: %.3f (goal <= 1.2)\n", bridge / bare);
    app.exit(0);
    return;
  }
  window->call_async_function(round_script(run->calls, run->batches),
                              [=](json result, std::string error) {
                                if (!error.empty() || !result.is_object()) {
                                  std::fprintf(stderr, "batch failed: %s\n", error.c_str());
                                  app.exit(1);
                                  return;
                                }
                                if (round > 0) {
                                  for (const auto& t : result["bare"])
                                    run->bare.push_back(t.get<double>() / run->calls);
                                  for (const auto& t : result["bridge"])
                                    run->bridge.push_back(t.get<double>() / run->calls);
                                }
                                next_round(app, window, run, round + 1);
                              });
}

}  // namespace

int main(int argc, char** argv) {
  auto run = std::make_shared<Run>(
      Run{argc > 1 ? std::atoi(argv[1]) : 200, argc > 2 ? std::atoi(argv[2]) : 100, {}, {}});
  shell::Context context;
  context.config.identifier = "cz.quorvin.bench";
  // The product's names, so the bench page gets the bridge as the dashboard does.
  context.names.page_interface = config::kPageInterface;
  context.names.script_world = config::kBridgeWorld;
  context.permissions = bench_access();

  shell::Builder builder;
  builder.manage(desktop_notifications::DesktopNotifications{});
  builder.manage(oauth::PendingDeepLinks{});
  builder.invoke_handler(dispatch_command);
  builder.setup([](shell::AppHandle app) -> std::expected<void, std::string> {
    // The web context comes with the first window: the bench page is served once both exist.
    shell::WindowOptions options;
    options.label = "main";
    options.url = "about:blank";
    options.on_navigation = [](std::string_view) { return true; };
    auto window = app.create_window(std::move(options));
    if (!window) return std::unexpected(window.error());
    webkit_web_context_register_uri_scheme(app.core().web_context.get(), "bench", serve_page,
                                           nullptr, nullptr);
    (*window)->navigate("bench://localhost/");
    auto* content = webkit_web_view_get_user_content_manager((*window)->web_view());
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(answer_bare),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare",
                                                                           nullptr);
    return {};
  });
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  bool started = false;
  auto code = app->run([&](shell::AppHandle handle, shell::RunEvent& event) {
    if (started || !std::holds_alternative<shell::ReadyEvent>(event)) return;
    started = true;
    auto window = handle.window("main");
    // Wait for the page, then run the batches.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [handle, window, run, poll] {
      window->eval_with_result(
          "location.protocol === 'bench:' && document.readyState === 'complete' && "
          "!!window.__QUORVIN_IPC__",
          [=](json ready, std::string) {
            if (ready == json(true)) {
              next_round(handle, window, run, 0);
            } else {
              handle.post_to_main(*poll);
            }
          });
    };
    (*poll)();
  });
  return code ? *code : 1;
}
