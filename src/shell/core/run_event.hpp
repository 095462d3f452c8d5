#pragma once

#include <optional>
#include <variant>

namespace quorvin::shell {

struct ReadyEvent {};

// Raised before the event loop ends. Without a code it comes from the user (the last window
// closed); with a code it comes from AppHandle::exit. A handler may hold it back.
class ExitRequestedEvent {
 public:
  explicit ExitRequestedEvent(std::optional<int> code) : code_(code) {}
  std::optional<int> code() const { return code_; }
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

struct ExitEvent {
  int code = 0;
};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent>;

}  // namespace quorvin::shell
