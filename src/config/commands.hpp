#pragma once

// The commands the dashboard may call, one row each: the command's name, the feature it belongs
// to and the arguments it takes, in the order it takes them. The permissions and capabilities
// derive from these rows. A new command is a row here, its handler (declared and defined in its
// subsystem's commands.hpp and commands.cpp) and the row's binding to it in app/commands.cpp; the
// page learns of it from types/quorvin.d.ts and docs/dashboard-developers.md, and the demo
// dashboard (tools/devservice/pages/dashboard.html) shows it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorvin {
namespace shell {
class AppHandle;
class Responder;
class Window;
}  // namespace shell
namespace url {
class Url;
}
namespace oauth {
class PendingDeepLinks;
}
namespace desktop_notifications {
class DesktopNotifications;
}
}  // namespace quorvin

namespace quorvin::config {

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
// The calling page's address as the permission check parsed it, for the commands' own gates.
struct CallingPage {
  using type = std::reference_wrapper<const std::optional<url::Url>>;
  std::string_view key = "page";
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

// What a command belongs to: a capability grants the commands of one feature.
enum class Feature { NativeOauth, DesktopNotifications };

struct OpenNativeOauth {
  static constexpr std::string_view name = "open_native_oauth";
  static constexpr Feature feature = Feature::NativeOauth;
  static constexpr std::tuple arguments{PageString{"url"}, CallingWebview{}, CallingPage{},
                                        ManagedState<oauth::PendingDeepLinks>{"pending"},
                                        CallResponder{}};
};
struct ReadNativeOauthCallback {
  static constexpr std::string_view name = "read_native_oauth_callback";
  static constexpr Feature feature = Feature::NativeOauth;
  static constexpr std::tuple arguments{PageString{"state"}, CallingWebview{}, CallingPage{},
                                        ManagedState<oauth::PendingDeepLinks>{"pending"}};
};
struct ShowDesktopNotification {
  static constexpr std::string_view name = "show_desktop_notification";
  static constexpr Feature feature = Feature::DesktopNotifications;
  static constexpr std::tuple arguments{
      CallingApp{},          CallingWebview{},
      CallingPage{},         ManagedState<desktop_notifications::DesktopNotifications>{"state"},
      PageString{"binding"}, PageString{"messageId"},
      PageString{"path"},    CallResponder{}};
};
struct ReadDesktopNotification {
  static constexpr std::string_view name = "read_desktop_notification";
  static constexpr Feature feature = Feature::DesktopNotifications;
  static constexpr std::tuple arguments{
      CallingWebview{}, CallingPage{},
      ManagedState<desktop_notifications::DesktopNotifications>{"state"}, PageString{"binding"}};
};
struct AckDesktopNotification {
  static constexpr std::string_view name = "ack_desktop_notification";
  static constexpr Feature feature = Feature::DesktopNotifications;
  static constexpr std::tuple arguments{
      CallingWebview{}, CallingPage{},
      ManagedState<desktop_notifications::DesktopNotifications>{"state"}, PageString{"binding"},
      PageInt32{"id"}};
};

// The table, in the order the commands are looked up.
using Commands = std::tuple<OpenNativeOauth, ReadNativeOauthCallback, ShowDesktopNotification,
                            ReadDesktopNotification, AckDesktopNotification>;

// Calls `visit(row)` for each command, in table order.
template <class Visit>
constexpr void for_each_command(Visit&& visit) {
  std::apply([&](auto... rows) { (visit(rows), ...); }, Commands{});
}

inline constexpr auto kCommandNames = std::apply(
    [](auto... rows) { return std::array<std::string_view, sizeof...(rows)>{rows.name...}; },
    Commands{});

}  // namespace quorvin::config
