// A page message on its whole way to its answer: the secret and the surrogate repair of
// open_message, route_message's shape check, the product's grant table, the command table's
// argument order and conversion, the responder, and encode_answer. Only the commands' own work
// is left out: a stand-in handler answers with the page arguments it was given, and the
// arguments the shell supplies are always there.
//
// The first input byte picks the caller (the dashboard in the main window, the startup page,
// another origin, the dashboard in another window) and whether the message carries the right
// secret; the rest is the message. Every message opened gets exactly one answer, and it is the
// one a model written from the bridge's description expects: "Malformed command call", the
// refusal, the "invalid args" text of the first page argument in table order that is missing or
// of the wrong kind, or the arguments' own values. Read back as the page script reads it, the
// encoded answer gives the same value or text. Repairing a message keeps its length, changes
// nothing without a "\u" escape, and repairing again changes nothing.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/command_table.hpp"
#include "config/permissions.hpp"
#include "desktop_notifications/desktop_notifications.hpp"
#include "oauth/pending_deep_links.hpp"
#include "shell/core/route.hpp"
#include "shell/ipc/bridge_script.hpp"
#include "support/fake_window.hpp"

namespace {

using nlohmann::json;
namespace shell = quorvin::shell;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

struct Caller {
  const char* window;
  const char* url;
  bool granted;
};
constexpr Caller kCallers[] = {
    {"main", "https://app.quorvin.cz/dashboard?tab=1#top", true},
    {"main", "quorvin://localhost/index.html", false},
    {"main", "https://evil.example/dashboard", false},
    {"settings", "https://app.quorvin.cz/dashboard", false},
};

// The stand-in for the commands: the page values it was given, in order, as its answer; through
// the responder when it was given one.
struct Echo {
  template <class... Values>
  json operator()(Values&&... values) const {
    json answer = json::array();
    shell::Responder* responder = nullptr;
    const auto collect = [&](auto& value) {
      using V = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::int32_t>) {
        answer.push_back(value);
      } else if constexpr (std::is_same_v<V, shell::Responder>) {
        responder = &value;
      }
    };
    (collect(values), ...);
    if (responder) responder->resolve(answer);
    return answer;
  }
};

quorvin::oauth::PendingDeepLinks& pending() {
  static quorvin::oauth::PendingDeepLinks instance;
  return instance;
}
quorvin::desktop_notifications::DesktopNotifications& notifications() {
  static quorvin::desktop_notifications::DesktopNotifications instance;
  return instance;
}

template <class Spec>
auto supply(const Spec& spec, shell::CommandCall& call)
    -> std::expected<typename Spec::type, std::string> {
  if constexpr (std::is_same_v<Spec, quorvin::PageString> ||
                std::is_same_v<Spec, quorvin::PageInt32>) {
    return quorvin::take_page(spec, call.args, call.command);
  } else if constexpr (std::is_same_v<Spec, quorvin::CallingWebview>) {
    return std::ref(*call.window);
  } else if constexpr (std::is_same_v<Spec, quorvin::CallingPage>) {
    return std::cref(call.page);
  } else if constexpr (std::is_same_v<Spec, quorvin::CallingApp>) {
    return call.app;
  } else if constexpr (std::is_same_v<Spec, quorvin::CallResponder>) {
    return std::move(call.responder);
  } else if constexpr (std::is_same_v<Spec,
                                      quorvin::ManagedState<quorvin::oauth::PendingDeepLinks>>) {
    return std::ref(pending());
  } else {
    return std::ref(notifications());
  }
}

bool dispatch(shell::CommandCall& call) {
  return quorvin::visit_command(call.command, [&call](auto, const auto&... specs) {
    auto result = quorvin::with_arguments([&call](const auto& spec) { return supply(spec, call); },
                                          Echo{}, specs...);
    if (!result) {
      call.responder.reject(std::move(result.error()));
    } else {
      call.responder.resolve(std::move(*result));  // ignored when Echo answered already
    }
  });
}

// The page arguments of a command, in table order: key and whether it is an integer.
std::vector<std::pair<std::string_view, bool>> page_keys(std::string_view command) {
  std::vector<std::pair<std::string_view, bool>> keys;
  quorvin::visit_command(command, [&keys](auto, const auto&... specs) {
    const auto add = [&keys](const auto& spec) {
      using S = std::remove_cvref_t<decltype(spec)>;
      if constexpr (std::is_same_v<S, quorvin::PageString>) keys.emplace_back(spec.key, false);
      if constexpr (std::is_same_v<S, quorvin::PageInt32>) keys.emplace_back(spec.key, true);
    };
    (add(specs), ...);
  });
  return keys;
}

bool is_int32_text(const std::string& text, std::int32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// What the bridge's description says the answer is.
shell::CommandResult expected_answer(std::string_view message, const Caller& caller) {
  const json parsed = json::parse(message, nullptr, false);
  bool shaped = parsed.is_object() && parsed.contains("command") && parsed["command"].is_string();
  if (shaped) {
    for (const auto& [key, value] : parsed.items())
      shaped = shaped && (key == "command" || key == "args");
  }
  if (!shaped) return std::unexpected(std::string(shell::kMalformedCall));
  const std::string name = parsed["command"].get<std::string>();
  bool known = false;
  for (const auto command : quorvin::kCommandNames) known = known || command == name;
  if (!known || !caller.granted) return std::unexpected("Command " + name + " not allowed by ACL");
  const json args =
      parsed.contains("args") && parsed["args"].is_object() ? parsed["args"] : json::object();
  json values = json::array();
  for (const auto& [key, integer] : page_keys(name)) {
    const auto refused = "invalid args `" + std::string(key) + "` for command `" + name + "`: ";
    if (!args.contains(key)) return std::unexpected(refused);
    const json& value = args[std::string(key)];
    std::int32_t number = 0;
    if (integer ? !is_int32_text(value.dump(), number) : !value.is_string()) {
      return std::unexpected(refused);
    }
    if (integer) {
      values.push_back(number);
    } else {
      values.push_back(value);
    }
  }
  return values;
}

void check_encoding(const shell::CommandResult& result) {
  const std::string encoded = shell::encode_answer(result);
  require(!encoded.empty());
  if (encoded.front() == '!') {
    require(!result);
    const json text = json::parse(encoded.substr(1), nullptr, false);
    require(text.is_string() && text.get<std::string>() == result.error());
  } else {
    require(result.has_value());
    require(json::parse(encoded, nullptr, false) == *result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const shell::AccessControl access = quorvin::config::access_control();
  if (size == 0) return 0;
  const Caller& caller = kCallers[data[0] % 4];
  const bool with_secret = (data[0] & 4) == 0;
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string secret(kSecret);
  if (!with_secret) secret[data[0] % kSecret.size()] ^= 1;
  // The opened call is a view into the framed message or into `repaired`.
  const std::string framed = secret + std::string(message);
  std::string repaired;
  const auto opened = shell::open_message(framed, kSecret, repaired);
  if (!with_secret) {
    require(!opened);
    return 0;
  }
  require(opened && opened->size() == message.size());
  if (message.find("\\u") == std::string_view::npos) require(*opened == message);
  const std::string framed_again = std::string(kSecret) + std::string(*opened);
  std::string repaired_again;
  const auto again = shell::open_message(framed_again, kSecret, repaired_again);
  require(again && *again == *opened);

  const auto window = std::make_shared<quorvin::testing::FakeWindow>("", caller.window);
  int answers = 0;
  std::optional<shell::CommandResult> answer;
  shell::route_message(*opened, access, dispatch,
                       shell::CallSite{shell::AppHandle(std::shared_ptr<shell::AppCore>()), window,
                                       shell::Caller{caller.window, caller.window, caller.url}},
                       [&](shell::CommandResult result) {
                         ++answers;
                         answer = std::move(result);
                       });
  require(answers == 1 && answer.has_value());

  const auto expected = expected_answer(*opened, caller);
  require(answer->has_value() == expected.has_value());
  if (expected) {
    require(**answer == *expected);
  } else if (expected.error().starts_with("invalid args")) {
    require(answer->error().starts_with(expected.error()));
  } else {
    require(answer->error() == expected.error());
  }
  check_encoding(*answer);
  return 0;
}
