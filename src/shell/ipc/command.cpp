/*
 * Sees to it that a call gets one answer, even when its responder is overwritten or destroyed
 * first.
 */
#include "shell/ipc/command.hpp"

#include <utility>

namespace quorvin::shell {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (send_) answer(std::unexpected("Command " + command_ + " was not answered"));
    command_ = std::move(other.command_);
    send_ = std::exchange(other.send_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (send_) answer(std::unexpected("Command " + command_ + " was not answered"));
}

bool Responder::answer(CommandResult result) {
  if (!send_) return false;
  // Emptied before the call, so a nested answer() made from inside `send` finds nothing to send
  // and returns false.
  Send send = std::exchange(send_, nullptr);
  send(std::move(result));
  return true;
}

std::string not_found(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not found";
  return text;
}

}  // namespace quorvin::shell
