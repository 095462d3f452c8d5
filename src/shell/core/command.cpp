/*
 * Gives each command call its single answer. The stored send function is also the flag: an answer
 * or a move empties it, and an empty one makes later answers return false. Destruction and
 * reassignment answer a call still open through the same path.
 */
#include "shell/core/command.hpp"

#include <utility>

#include "shell/foundation/barrier.hpp"
#include "shell/foundation/main_thread.hpp"

namespace quorvin::shell {

Responder::Responder(std::string command, Send send)
    : command_(std::move(command)), send_(std::move(send)) {}

// A moved-from std::function may still hold its target, so exchange empties it; otherwise both
// responders could answer.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)),
      unanswered_(std::move(other.unanswered_)),
      send_(std::exchange(other.send_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    answer_unanswered();
    command_ = std::move(other.command_);
    unanswered_ = std::move(other.unanswered_);
    send_ = std::exchange(other.send_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  answer_unanswered();
}

void Responder::answer_unanswered() noexcept {
  if (!send_) return;
  barrier("an unanswered command's responder", [&] {
    answer(std::unexpected(unanswered_ ? std::move(*unanswered_)
                                       : "Command " + command_ + " was not answered"));
  });
}

bool Responder::answer(CommandResult result) {
  if (!send_) return false;
  // Emptied before send runs, so an answer given from within it is refused instead of sent twice.
  Send send = std::exchange(send_, nullptr);
  if (on_main_thread()) {
    send(std::move(result));
  } else {
    post_to_main_thread([send = std::move(send), result = std::move(result)]() mutable {
      send(std::move(result));
    });
  }
  return true;
}

std::string not_found(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not found";
  return text;
}

}  // namespace quorvin::shell
