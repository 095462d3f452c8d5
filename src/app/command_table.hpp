#pragma once

// The command table: the five commands the dashboard may call and, for each, the arguments it
// takes in the order it takes them. Reading the page's arguments is pure; the arguments the
// shell supplies (the calling web view, a managed state, the application, the call's responder)
// are the dispatcher's to fill in, so the table can be walked without a window.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/core/app.hpp"
#include "shell/core/window.hpp"
#include "shell/ipc/command.hpp"

namespace quorvin {

namespace oauth {
class PendingDeepLinks;
}
namespace desktop_notifications {
class DesktopNotifications;
}

inline constexpr std::array<std::string_view, 5> kCommandNames = {
    "open_native_oauth",         "read_native_oauth_callback", "show_desktop_notification",
    "read_desktop_notification", "ack_desktop_notification",
};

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

// The commands, one tag each.
struct OpenNativeOauth {};
struct ReadNativeOauthCallback {};
struct ShowDesktopNotification {};
struct ReadDesktopNotification {};
struct AckDesktopNotification {};

// Calls `visit(tag, arguments...)` for the command named exactly `name`, with its arguments in
// the order the command takes them. Returns false when no command has that name.
template <class Visit>
bool visit_command(std::string_view name, Visit&& visit) {
  using desktop_notifications::DesktopNotifications;
  using oauth::PendingDeepLinks;
  if (name == kCommandNames[0]) {
    visit(OpenNativeOauth{}, PageString{"url"}, CallingWebview{},
          ManagedState<PendingDeepLinks>{"pending"}, CallingApp{}, CallResponder{});
  } else if (name == kCommandNames[1]) {
    visit(ReadNativeOauthCallback{}, PageString{"state"}, CallingWebview{},
          ManagedState<PendingDeepLinks>{"pending"});
  } else if (name == kCommandNames[2]) {
    visit(ShowDesktopNotification{}, CallingApp{}, CallingWebview{},
          ManagedState<DesktopNotifications>{"state"}, PageString{"binding"},
          PageString{"messageId"}, PageString{"path"}, CallResponder{});
  } else if (name == kCommandNames[3]) {
    visit(ReadDesktopNotification{}, CallingWebview{}, ManagedState<DesktopNotifications>{"state"},
          PageString{"binding"});
  } else if (name == kCommandNames[4]) {
    visit(AckDesktopNotification{}, CallingWebview{}, ManagedState<DesktopNotifications>{"state"},
          PageString{"binding"}, PageInt32{"id"});
  } else {
    return false;
  }
  return true;
}

// The "invalid args" text for `key` of `command`.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// A page argument from the call's arguments object, or the "invalid args" text saying why not:
// a missing key, a value of another type, a number that is not an integer in the signed 32-bit
// range.
std::expected<std::string, std::string> take_page(const PageString& spec,
                                                  const nlohmann::json& args,
                                                  std::string_view command);
std::expected<std::int32_t, std::string> take_page(const PageInt32& spec,
                                                   const nlohmann::json& args,
                                                   std::string_view command);

// Takes the arguments with `take(spec)` in the order given and calls `handler` with them. The
// first argument that cannot be taken ends the call with its error; the later ones are not
// looked at and the handler does not run.
template <class Take, class Handler, class... Specs>
auto with_arguments(Take&& take, Handler&& handler, const Specs&... specs)
    -> std::expected<std::invoke_result_t<Handler, typename Specs::type...>, std::string> {
  using Result = std::invoke_result_t<Handler, typename Specs::type...>;
  std::tuple<std::optional<typename Specs::type>...> values;
  std::string error;
  const auto take_one = [&](const auto& spec, auto& slot) {
    auto taken = take(spec);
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
      [&](auto&... slot) -> std::expected<Result, std::string> {
        if constexpr (std::is_void_v<Result>) {
          handler(std::move(*slot)...);
          return {};
        } else {
          return handler(std::move(*slot)...);
        }
      },
      values);
}

}  // namespace quorvin
