#pragma once

// One running process per user and application: the first process to start owns a well-known
// name on the D-Bus session bus and serves it; a later one hands it its command line and
// working directory and then ends.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace quorvin::shell {

inline constexpr char kSingleInstanceInterface[] = "org.SingleInstance.DBus";
inline constexpr char kSingleInstanceMethod[] = "ExecuteCallback";
// The same hand-over with the platform data of the later process's launch, an "a{sv}" with the
// string entries "activation-token" (XDG_ACTIVATION_TOKEN) and "desktop-startup-id"
// (DESKTOP_STARTUP_ID) when it has them. A later process falls back to ExecuteCallback when the
// running instance does not know this method.
inline constexpr char kSingleInstancePlatformMethod[] = "ExecuteCallbackWithPlatformData";

// The token a later process's launch gave it for bringing the application forward: the Wayland
// activation token, else the startup-notification id; empty when it has neither, or only one
// that no desktop would hand out (too long, not printable ASCII).
std::string activation_token_of(std::string_view activation_token,
                                std::string_view desktop_startup_id);

// Where the processes of one application meet.
struct InstanceAddress {
  std::string bus_name;     // "<identifier>.SingleInstance"
  std::string object_path;  // "/" + bus name, every "." as "/" and every "-" as "_"
};
InstanceAddress instance_address(std::string_view identifier);

enum class InstanceRole {
  Primary,    // this process owns the name and serves later processes
  Forwarded,  // another process owns it and has taken this process's arguments
  Alone,      // no usable session bus: this process runs as if it were the only one
};

// What a process that only hands over learns: the running instance took its command line, or
// there is none to take it (nobody owns the name, or there is no usable session bus).
enum class HandOver { Delivered, NoInstance };

// Hands this process's command line and working directory to the running instance, if there is
// one, without claiming the name: for a launcher that loads nothing else before it knows whether
// it stays. A process that finds no instance goes on to claim() as usual, which settles a race
// with another process starting at the same time. Errors: an identifier that gives no valid bus
// name or object path, or an owner that refuses or does not answer the hand-over.
std::expected<HandOver, std::string> hand_over_to_running_instance(std::string_view identifier);

class SingleInstance {
 public:
  // The command line of a later process (program name first), its working directory and the
  // activation token of its launch (see activation_token_of; empty without one).
  using Callback = std::function<void(std::vector<std::string> argv, std::string cwd,
                                      std::string activation_token)>;

  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims the application's name on `bus` (borrowed: it must outlive this object; null when
  // there is no usable session bus, which makes the process Alone), neither replacing an owner
  // nor letting itself be replaced. As Primary, `callback` runs on the main thread (the global
  // default main context) for every later process until this object is destroyed. As
  // Forwarded, the owner has answered the hand-over of this process's command line and working
  // directory. Errors: an identifier that gives no valid bus name or object path, a second
  // claim, or an owner that refuses or does not answer the hand-over.
  // Call on the main thread.
  std::expected<InstanceRole, std::string> claim(std::string_view identifier, Callback callback,
                                                 GDBusConnection* bus);

 private:
  struct Service;
  std::unique_ptr<Service> service_;
  bool claimed_ = false;
};

}  // namespace quorvin::shell
