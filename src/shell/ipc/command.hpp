#pragma once

// A command call as the bridge hands it to the application's dispatcher, and the means to answer
// it exactly once.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/core/app.hpp"
#include "shell/core/window.hpp"

namespace quorvin::shell {

// A command's answer: its success value (JSON null, a string or an object) or its error text.
using CommandResult = std::expected<nlohmann::json, std::string>;

// Answers one call exactly once. The first answer is delivered and every later one is ignored;
// a responder dropped without an answer answers with an error naming the command, so a page's
// call never stays pending. Main thread only.
class Responder {
 public:
  using Send = std::function<void(CommandResult)>;

  Responder() = default;
  Responder(std::string command, Send send)
      : command_(std::move(command)), send_(std::move(send)) {}
  Responder(Responder&& other) noexcept
      : command_(std::move(other.command_)), send_(std::exchange(other.send_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Returns false when the call was answered already.
  bool answer(CommandResult result);
  bool resolve(nlohmann::json value) { return answer(std::move(value)); }
  bool reject(std::string error) { return answer(std::unexpected(std::move(error))); }
  bool answered() const { return !send_; }

 private:
  std::string command_;
  Send send_;
};

struct CommandCall {
  std::string command;
  nlohmann::json args;  // always an object
  AppHandle app;
  std::shared_ptr<Window> window;  // the calling window
  std::string webview;             // the label of the calling web view
  Responder responder;
};

// Routes one call that passed the permission check. Returns false when it knows no command of
// that name (the bridge then answers "Command <name> not found"); otherwise the call is answered
// through its responder, now or later.
using CommandDispatcher = std::function<bool(CommandCall& call)>;

// The text for a name that the dispatcher does not know.
std::string not_found(std::string_view command);

}  // namespace quorvin::shell
