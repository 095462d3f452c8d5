#include "app/commands.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "desktop_notifications/commands.hpp"
#include "oauth/commands.hpp"

namespace quorvin {
namespace {

using nlohmann::json;
using shell::CommandCall;
using shell::CommandResult;

// Argument kinds. Page arguments are read from the call's JSON object by key; supplied ones are
// filled in by the shell and take nothing from the page.
struct PageString {
  using type = std::string;
  std::string_view key;
};
struct PageInt32 {
  using type = std::int32_t;
  std::string_view key;
};
struct CallingWebview {
  using type = std::reference_wrapper<shell::Window>;
  std::string_view key = "webview";
};
template <class T>
struct ManagedState {
  using type = std::reference_wrapper<T>;
  std::string_view key;
};
// A command that answers later takes the application and the call's responder. The responder
// comes last, so that an argument that cannot be taken is still answered through the call.
struct CallingApp {
  using type = shell::AppHandle;
};
struct CallResponder {
  using type = shell::Responder;
};

std::expected<const json*, std::string> page_value(const CommandCall& call, std::string_view key) {
  const auto found = call.args.find(key);
  if (found == call.args.end()) {
    std::string reason = "command ";
    reason += call.command;
    reason += " missing required key ";
    reason += key;
    return std::unexpected(invalid_args(key, call.command, reason));
  }
  return &*found;
}

std::expected<std::string, std::string> take(const PageString& spec, const CommandCall& call) {
  auto value = page_value(call, spec.key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(
        invalid_args(spec.key, call.command,
                     std::string("type must be string, but is ") + (*value)->type_name()));
  }
  return (*value)->get<std::string>();
}

std::expected<std::int32_t, std::string> take(const PageInt32& spec, const CommandCall& call) {
  auto found = page_value(call, spec.key);
  if (!found) return std::unexpected(found.error());
  const json& value = **found;
  const auto refuse = [&](const std::string& reason) {
    return std::unexpected(invalid_args(spec.key, call.command, reason));
  };
  if (!value.is_number()) {
    return refuse(std::string("type must be number, but is ") + value.type_name());
  }
  if (value.is_number_float()) {
    return refuse("type must be integer, but is floating-point number " + value.dump());
  }
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  const bool in_range =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)
          : value.get<std::int64_t>() >= kMin && value.get<std::int64_t>() <= kMax;
  if (!in_range) {
    return refuse("number " + value.dump() + " is out of the range of a 32-bit signed integer");
  }
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

std::expected<std::reference_wrapper<shell::Window>, std::string> take(const CallingWebview& spec,
                                                                       const CommandCall& call) {
  if (!call.window)
    return std::unexpected(invalid_args(spec.key, call.command, "no calling window"));
  return std::ref(*call.window);
}

std::expected<shell::AppHandle, std::string> take(const CallingApp&, const CommandCall& call) {
  return call.app;
}

std::expected<shell::Responder, std::string> take(const CallResponder&, CommandCall& call) {
  return std::move(call.responder);
}

template <class T>
std::expected<std::reference_wrapper<T>, std::string> take(const ManagedState<T>& spec,
                                                           const CommandCall& call) {
  T* state = call.app.try_state<T>();
  if (!state) {
    std::string text = "state not managed for the key `";
    text += spec.key;
    text += "` on command `";
    text += call.command;
    text += "`";
    return std::unexpected(text);
  }
  return std::ref(*state);
}

json to_json_value(const std::string& text) {
  return text;
}
json to_json_value(const desktop_notifications::OpenedNotification& opened) {
  // nlohmann::json keeps object keys sorted; "id" comes before "path" as the page expects.
  return json{{"id", opened.id}, {"path", opened.path}};
}
template <class T>
json to_json_value(const std::optional<T>& value) {
  return value ? to_json_value(*value) : json(nullptr);
}

template <class T>
CommandResult to_result(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else {
    return to_json_value(*result);
  }
}

// Takes the arguments in the order given and runs `handler` with them; the first argument that
// cannot be taken ends the call and the later ones are not looked at. A handler that returns
// nothing has answered through its responder, now or later: then there is no result here.
template <class Handler, class... Specs>
std::optional<CommandResult> run(CommandCall& call, Handler handler, Specs... specs) {
  std::tuple<std::optional<typename Specs::type>...> values;
  std::string error;
  const auto take_one = [&](const auto& spec, auto& slot) {
    auto taken = take(spec, call);
    if (!taken) {
      error = std::move(taken.error());
      return false;
    }
    slot.emplace(std::move(*taken));
    return true;
  };
  const auto specs_tuple = std::tie(specs...);
  const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (take_one(std::get<I>(specs_tuple), std::get<I>(values)) && ...);
  }
  (std::index_sequence_for<Specs...>{});
  if (!complete) return std::unexpected(std::move(error));
  return std::apply(
      [&](auto&... slot) -> std::optional<CommandResult> {
        if constexpr (std::is_void_v<decltype(handler(std::move(*slot)...))>) {
          handler(std::move(*slot)...);
          return std::nullopt;
        } else {
          return to_result(handler(std::move(*slot)...));
        }
      },
      values);
}

using desktop_notifications::DesktopNotifications;
using oauth::PendingDeepLinks;

std::optional<CommandResult> open_native_oauth(CommandCall& call) {
  return run(call, oauth::open_native_oauth, PageString{"url"}, CallingWebview{},
             ManagedState<PendingDeepLinks>{"pending"}, CallingApp{}, CallResponder{});
}

std::optional<CommandResult> read_native_oauth_callback(CommandCall& call) {
  return run(call, oauth::read_native_oauth_callback, PageString{"state"}, CallingWebview{},
             ManagedState<PendingDeepLinks>{"pending"});
}

std::optional<CommandResult> show_desktop_notification(CommandCall& call) {
  return run(call, desktop_notifications::show_desktop_notification, CallingApp{}, CallingWebview{},
             ManagedState<DesktopNotifications>{"state"}, PageString{"binding"},
             PageString{"messageId"}, PageString{"path"}, CallResponder{});
}

std::optional<CommandResult> read_desktop_notification(CommandCall& call) {
  return run(call, desktop_notifications::read_desktop_notification, CallingWebview{},
             ManagedState<DesktopNotifications>{"state"}, PageString{"binding"});
}

std::optional<CommandResult> ack_desktop_notification(CommandCall& call) {
  return run(call, desktop_notifications::ack_desktop_notification, CallingWebview{},
             ManagedState<DesktopNotifications>{"state"}, PageString{"binding"}, PageInt32{"id"});
}

struct Command {
  std::string_view name;
  std::optional<CommandResult> (*run)(CommandCall&);
};

constexpr std::array<Command, 5> kCommands = {{
    {kCommandNames[0], open_native_oauth},
    {kCommandNames[1], read_native_oauth_callback},
    {kCommandNames[2], show_desktop_notification},
    {kCommandNames[3], read_desktop_notification},
    {kCommandNames[4], ack_desktop_notification},
}};

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

bool dispatch_command(CommandCall& call) {
  for (const auto& command : kCommands) {
    if (command.name == call.command) {
      if (auto result = command.run(call)) call.responder.answer(std::move(*result));
      return true;
    }
  }
  return false;
}

}  // namespace quorvin
