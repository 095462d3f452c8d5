// Command round trip through the bridge (page script -> native secret check, shape, permission
// and dispatch -> page) against the bare round trip the bridge is built on: a message handler
// with reply in the page's own world that answers at once. Two commands: one that succeeds and
// returns a value (read_desktop_notification of a clicked notification: `{ id, path }`) and one
// that the command refuses (an invalid binding: the same checks, then the error path). All run
// in the same web view, in rotating batches, at four sizes of payload: the command's arguments
// carry a string of that many bytes beside the binding (the command reads only the binding, as
// it would ignore any other member), and the bare message posts a string of the same size. The page
// is shown at the dashboard's address (its HTML given with the dashboard's address as its own, so
// no request leaves the process), so the command takes it for the dashboard.
//
// A third baseline does the bridge's work without any of its code: the page writes the call as
// the secret and JSON.stringify of `{ command, args }`, posts it and JSON.parses the answer; the
// handler takes the message as UTF-8, checks the secret, parses the rest with simdjson, reads the
// binding and answers JSON text.
//
//   tests/support/gui-session build/bench/bench/ipc/ipc_bench [batches multiplier [bytes [kind]]]
//
// With `bytes`, only the payload of that size runs (for a profile of one size); with `kind` as
// well ("bare", "same", "value" or "error"), only that kind's batches run (for a profile of one
// path).

#include <simdjson.h>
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
constexpr char kBinding[] = "bench";
// As long as the bridge's own secret.
constexpr std::string_view kSameWorkSecret = "Zq3vT8mWc1LrX0yNf5KpB7sHd2GjU9eA4oViRtYlEwS";

gboolean answer_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) {
  shell::GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), "x"));
  webkit_script_message_reply_return_value(reply, answer.get());
  return TRUE;
}

// The same work as the bridge, written here: the message as UTF-8, the secret, a simdjson parse,
// the binding read, a JSON answer.
gboolean answer_same_work(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer) {
  static simdjson::dom::parser parser;
  g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
  gsize length = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &length));
  const std::string_view text(data, length);
  std::string answer = "!\"refused\"";
  simdjson::dom::element call;
  std::string_view binding;
  if (text.starts_with(kSameWorkSecret) &&
      parser.parse(text.data() + kSameWorkSecret.size(), text.size() - kSameWorkSecret.size())
              .get(call) == simdjson::SUCCESS &&
      call["args"]["binding"].get(binding) == simdjson::SUCCESS && binding == kBinding) {
    answer = R"({"id":"1","path":"/messages"})";
  }
  shell::GObjectPtr<JSCValue> result(
      jsc_value_new_string(jsc_value_get_context(value), answer.c_str()));
  webkit_script_message_reply_return_value(reply, result.get());
  return TRUE;
}

// The five commands granted to the dashboard's origin in the main window, as the product grants
// them.
shell::AccessControl bench_access() {
  shell::ResolvedPermissions tables;
  for (const auto name : kCommandNames) {
    tables.allowed[std::string(name)] = {
        shell::Grant{std::string(config::kServiceOrigin), {"main"}, {}, std::nullopt}};
  }
  auto access = shell::AccessControl::compile(tables, "quorvin://localhost");
  if (!access) {
    std::fprintf(stderr, "%s\n", access.error().c_str());
    std::exit(1);
  }
  return std::move(*access);
}

// The page's clock (performance.now) counts in whole milliseconds here, so calls are timed in
// batches; with 4000 calls a batch resolves 0.25 µs per call, about a two-hundredth of the bare
// round trip at 10 B (a median of whole microseconds could not tell 1.10 from 1.12), and 20
// calls at 1 MB resolve 0.05 ms, a twentieth of it.
//
// One round: @BATCHES@ triples of batches of @CALLS@ sequential round trips each, the bare one,
// the command that returns a value and the refused one, in an order that rotates, so all see the
// same load. Returns the per-batch times of each, in milliseconds.
constexpr std::string_view kRound = R"js(
  const api = window.__QUORVIN_IPC__;
  const bare = window.webkit.messageHandlers.bare;
  const data = 'x'.repeat(@SIZE@);
  const bareBatch = async () => {
    const t = performance.now();
    for (let i = 0; i < @CALLS@; i++) await bare.postMessage(data);
    return performance.now() - t;
  };
  const same = window.webkit.messageHandlers.same;
  const SECRET = '@SECRET@';
  let sames = 0;
  const sameBatch = async () => {
    const t = performance.now();
    for (let i = 0; i < @CALLS@; i++) {
      const reply = await same.postMessage(SECRET + JSON.stringify({
        command: 'read_desktop_notification', args: { binding: '@BINDING@', data } }));
      const opened = JSON.parse(reply);
      if (opened && opened.path) sames++;
    }
    return performance.now() - t;
  };
  let values = 0, refusals = 0;
  const valueBatch = async () => {
    const t = performance.now();
    for (let i = 0; i < @CALLS@; i++) {
      const opened = await api.invoke('read_desktop_notification', { binding: '@BINDING@', data });
      if (opened && opened.path) values++;
    }
    return performance.now() - t;
  };
  const errorBatch = async () => {
    const t = performance.now();
    for (let i = 0; i < @CALLS@; i++) {
      await api.invoke('read_desktop_notification', { binding: '', data })
        .then(() => 0, () => refusals++);
    }
    return performance.now() - t;
  };
  const kinds = [['bare', bareBatch], ['same', sameBatch], ['value', valueBatch],
    ['error', errorBatch]]
    .filter(([name]) => '@ONLY@' === '' || name === '@ONLY@');
  const times = { bare: [], same: [], value: [], error: [] };
  for (let b = 0; b < @BATCHES@; b++) {
    for (let k = 0; k < kinds.length; k++) {
      const [name, batch] = kinds[(b + k) % kinds.length];
      times[name].push(await batch());
    }
  }
  const expected = (name) => (times[name].length ? @CALLS@ * @BATCHES@ : 0);
  times.complete = values === expected('value') && refusals === expected('error') &&
    sames === expected('same');
  return times;
)js";

// The kind of batch to run alone; empty runs all three.
std::string only_kind;

std::string round_script(std::size_t size, int calls, int batches) {
  std::string script(kRound);
  for (const auto& [key, value] :
       {std::pair{std::string_view("@SIZE@"), std::to_string(size)},
        std::pair{std::string_view("@CALLS@"), std::to_string(calls)},
        std::pair{std::string_view("@BATCHES@"), std::to_string(batches)},
        std::pair{std::string_view("@BINDING@"), std::string(kBinding)},
        std::pair{std::string_view("@SECRET@"), std::string(kSameWorkSecret)},
        std::pair{std::string_view("@ONLY@"), only_kind}}) {
    for (auto at = script.find(key); at != std::string::npos; at = script.find(key)) {
      script.replace(at, key.size(), value);
    }
  }
  return script;
}

// One payload size and its batches; larger payloads take fewer calls per batch, so every size
// takes about the same time.
struct Size {
  std::size_t bytes;
  const char* name;
  int calls;
  int batches;
};

constexpr Size kSizes[] = {
    {10, "10 B", 4000, 30},
    {1024, "1 KB", 2000, 20},
    {100 * 1024, "100 KB", 100, 30},
    {1024 * 1024, "1 MB", 20, 20},
};

struct Run {
  std::size_t size;
  int calls;
  int batches;
  std::vector<double> bare;   // ms per call, per batch
  std::vector<double> same;   // ms per call, per batch
  std::vector<double> value;  // ms per call, per batch
  std::vector<double> error;  // ms per call, per batch
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Half the interquartile range of the per-batch times, relative to their median.
double spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double q1 = values[values.size() / 4], q3 = values[values.size() * 3 / 4];
  return (q3 - q1) / 2 / median(values) * 100;
}

void print_row(const std::string& figure, const std::vector<double>& ours,
               const std::vector<double>& bare) {
  const double a = median(ours), b = median(bare);
  std::printf("ROW\t%s\t%.1f µs\t%.1f µs\t%.2f\t±%.0f%%\t%zu\n", figure.c_str(), a * 1000, b * 1000,
              a / b, std::max(spread(ours), spread(bare)), ours.size());
}

void report(const Size& size, const Run& run) {
  if (run.bare.empty() || run.same.empty() || run.value.empty() || run.error.empty()) {
    const auto& times = !run.bare.empty()    ? run.bare
                        : !run.same.empty()  ? run.same
                        : !run.value.empty() ? run.value
                                             : run.error;
    std::printf("%s: %s alone, median per call %.4f ms\n", size.name, only_kind.c_str(),
                median(times));
    std::fflush(stdout);
    return;
  }
  const double bare = median(run.bare);
  std::printf("%s: %zu batches of %d calls each, medians per call:\n", size.name, run.bare.size(),
              run.calls);
  std::printf("  bare message-with-reply round trip: %.4f ms\n", bare);
  std::printf("  the same work without the shell: %.4f ms\n", median(run.same));
  std::printf("  command that returns a value: %.4f ms (ratio %.3f)\n", median(run.value),
              median(run.value) / bare);
  std::printf("  command refused by the command: %.4f ms (ratio %.3f)\n", median(run.error),
              median(run.error) / bare);
  const std::string figure = std::string("Command round trip, ") + size.name + " arguments, ";
  print_row(figure + "value", run.value, run.bare);
  print_row(figure + "error", run.error, run.bare);
  print_row(figure + "value, vs the same work without the shell", run.value, run.same);
  print_row(figure + "error, vs the same work without the shell", run.error, run.same);
  std::fflush(stdout);
}

// The payload size to run alone; 0 runs every size.
std::size_t only_size = 0;

// Each size runs twice: once to warm up, then measured.
void next_round(shell::AppHandle app, std::shared_ptr<shell::Window> window, int scale,
                std::size_t index, int round) {
  if (round > 1) {
    ++index;
    round = 0;
  }
  while (index < std::size(kSizes) && only_size != 0 && kSizes[index].bytes != only_size) ++index;
  if (index == std::size(kSizes)) {
    app.exit(0);
    return;
  }
  const Size& size = kSizes[index];
  const int batches = size.batches * scale;
  window->call_async_function(
      round_script(size.bytes, size.calls, batches), [=](json result, std::string error) {
        if (!error.empty() || !result.is_object() || result["complete"] != json(true)) {
          std::fprintf(stderr, "batch failed: %s\n",
                       error.empty() ? "a call did not answer as expected" : error.c_str());
          app.exit(1);
          return;
        }
        if (round > 0) {
          Run run{size.bytes, size.calls, batches, {}, {}, {}, {}};
          for (const auto& t : result["bare"]) run.bare.push_back(t.get<double>() / run.calls);
          for (const auto& t : result["same"]) run.same.push_back(t.get<double>() / run.calls);
          for (const auto& t : result["value"]) run.value.push_back(t.get<double>() / run.calls);
          for (const auto& t : result["error"]) run.error.push_back(t.get<double>() / run.calls);
          report(size, run);
        }
        next_round(app, window, scale, index, round + 1);
      });
}

// A notification of the bench's binding that was clicked and not yet acknowledged, so reading it
// answers `{ id, path }`; reading removes nothing.
desktop_notifications::DesktopNotifications clicked_notification() {
  desktop_notifications::DesktopNotifications notifications;
  {
    auto store = notifications.store().lock();
    const auto id = (*store)->add(kBinding, "m1", "/messages");
    (*store)->oldest_with_id(*id)->awaiting_ack = true;
  }
  return notifications;
}

}  // namespace

int main(int argc, char** argv) {
  // Multiplies the batches of every size.
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  if (argc > 2) only_size = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) only_kind = argv[3];
  if (!only_kind.empty() && only_kind != "bare" && only_kind != "same" && only_kind != "value" &&
      only_kind != "error") {
    std::fprintf(stderr, "the kind is one of bare, same, value and error\n");
    return 2;
  }
  shell::Context context;
  context.config.identifier = "cz.quorvin.bench";
  // The product's names, so the bench page gets the bridge as the dashboard does.
  context.names.page_interface = config::kPageInterface;
  context.names.script_world = config::kBridgeWorld;
  context.permissions = bench_access();

  shell::Builder builder;
  builder.manage(clicked_notification());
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
    auto* content = webkit_web_view_get_user_content_manager((*window)->web_view());
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(answer_bare),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::same",
                     G_CALLBACK(answer_same_work), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "same",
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
    // The dashboard's address without a request: the page's origin is the service origin.
    webkit_web_view_load_html(window->web_view(), kPage,
                              std::string(config::kDashboardUrl).c_str());
    // Wait for the page, then run the batches.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [handle, window, scale, poll] {
      window->eval_with_result(
          "location.href === '" + std::string(config::kDashboardUrl) +
              "' && document.readyState === 'complete' && !!window.__QUORVIN_IPC__",

          [=](json ready, std::string) {
            if (ready == json(true)) {
              next_round(handle, window, scale, 0, 0);
            } else {
              handle.post_to_main(*poll);
            }
          });
    };
    (*poll)();
  });
  return code ? *code : 1;
}
