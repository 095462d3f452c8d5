#pragma once

// A freedesktop.org notification server (org.freedesktop.Notifications) on the session bus, for
// tests of its clients. Everything of it runs on a thread and main context of its own, so a test
// may block its main thread or spin the default main context as it likes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvin::testing {

class NotificationServer {
 public:
  enum class Mode {
    Answer,  // Notify answers with an id
    Fail,    // Notify answers a D-Bus error
    Silent,  // Notify is never answered
  };
  struct Options {
    bool actions = true;  // whether GetCapabilities names "actions"
    Mode mode = Mode::Answer;
    std::uint32_t first_id = 1001;  // far from the small ids applications use
    // Only the latest calls are recorded; a long run keeps this process's memory flat.
    std::size_t recorded_calls = SIZE_MAX;
  };

  // One received Notify call.
  struct Call {
    std::string app_name;
    std::uint32_t replaces_id;
    std::string app_icon, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> string_hints;  // the hints whose value is a string
    std::int32_t expire_timeout;
    std::uint32_t assigned_id;  // also in Fail and Silent mode, where nobody learns it
  };

  // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS and owns the server name without
  // queueing for it; fails the test when it cannot. Returns once the name is owned.
  NotificationServer();
  explicit NotificationServer(Options options);
  // Releases the name and stops the thread.
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<Call> calls() const;   // the recorded ones, oldest first
  std::uint64_t call_count() const;  // every Notify call received
  int capability_queries() const;
  void set_mode(Mode mode);

  // Emit the server's signals, broadcast from the connection that owns the name.
  void click(std::uint32_t server_id, const std::string& action = "default");
  void close(std::uint32_t server_id, std::uint32_t reason = 2);
  // ActivationToken, which a server sends just before the ActionInvoked of the same click.
  void send_activation_token(std::uint32_t server_id, const std::string& token);

  // Emits ActionInvoked from a connection that does not own the name: broadcast, and addressed
  // to every other connection on the bus (which match rules do not filter). Returns once the
  // bus has routed the signals, so a signal the server emits afterwards arrives after them.
  static void click_as_stranger(std::uint32_t server_id, const std::string& action = "default");

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvin::testing
