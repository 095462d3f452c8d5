/*
 * Carries a call from its name to its answer. The matching table row picks the handler, run fills
 * the handler's parameters through the take overload for each spec's type, and the outcome is
 * turned into JSON or an error text for the responder. The page's arguments are read from the
 * call's JSON; the others come from the call itself or the application's state. Arguments are
 * taken left to right, and the first failure keeps the handler from running.
 */
#include "app/commands.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "desktop_notifications/commands.hpp"
#include "oauth/commands.hpp"

namespace quorvin {
namespace {

using nlohmann::json;
using shell::CommandCall;
using shell::CommandResult;

std::expected<std::string, std::string> take(const PageString& spec, const CommandCall& call) {
  return take_page(spec, call.args, call.command);
}

std::expected<std::int32_t, std::string> take(const PageInt32& spec, const CommandCall& call) {
  return take_page(spec, call.args, call.command);
}

// A reference_wrapper, because with_arguments keeps each value in a std::optional, which cannot
// hold a plain reference.
std::expected<std::reference_wrapper<shell::Window>, std::string> take(const CallingWebview& spec,
                                                                       const CommandCall& call) {
  if (!call.window)
    return std::unexpected(invalid_args(spec.key, call.command, "no calling window"));
  return std::ref(*call.window);
}

// Refers into the call, so a handler that answers later must copy the page if it still needs it.
std::expected<std::reference_wrapper<const std::optional<url::Url>>, std::string> take(
    const CallingPage&, const CommandCall& call) {
  return std::cref(call.page);
}

std::expected<shell::AppHandle, std::string> take(const CallingApp&, const CommandCall& call) {
  return call.app;
}

// Takes the call non-const because the responder is moved out of it. From then on the handler's
// copy is the one to answer with, so a handler that takes it returns void, and its spec belongs
// last in the row, where no later argument can fail.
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
// Has to follow the overloads for the plain types: the call inside finds those declared before
// this template. An empty optional becomes JSON null.
template <class T>
json to_json_value(const std::optional<T>& value) {
  return value ? to_json_value(*value) : json(nullptr);
}

// Deduces T from the handler's own std::expected, so a handler that returns a value must return
// that type with a std::string error. Success without a value, expected<void>, is answered with
// null, unlike a plain void return, which gives no answer here.
template <class T>
CommandResult to_result(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else {
    return to_json_value(*result);
  }
}

// A handler that returns nothing has answered through its responder, now or later: then there
// is no result here.
template <class Handler, class... Specs>
std::optional<CommandResult> run(CommandCall& call, Handler handler, const Specs&... specs) {
  auto result =
      with_arguments([&call](const auto& spec) { return take(spec, call); }, handler, specs...);
  // This failure is an argument's; the handler's own failure is inside *result and goes through
  // to_result.
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return std::nullopt;
  } else {
    return to_result(std::move(*result));
  }
}

// Each row of the command table bound to its handler.
auto handler_of(config::OpenNativeOauth) {
  return &oauth::open_native_oauth;
}
auto handler_of(config::ReadNativeOauthCallback) {
  return &oauth::read_native_oauth_callback;
}
auto handler_of(config::ShowDesktopNotification) {
  return &desktop_notifications::show_desktop_notification;
}
auto handler_of(config::ReadDesktopNotification) {
  return &desktop_notifications::read_desktop_notification;
}
auto handler_of(config::AckDesktopNotification) {
  return &desktop_notifications::ack_desktop_notification;
}

}  // namespace

bool dispatch_command(CommandCall& call) {
  return visit_command(call.command, [&call](auto row, const auto&... arguments) {
    // The row's type selects handler_of at compile time, so a table row without an overload there
    // does not build.
    if (auto result = run(call, handler_of(row), arguments...)) {
      call.responder.answer(std::move(*result));
    }
  });
}

}  // namespace quorvin
