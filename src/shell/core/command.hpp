#pragma once

// A command call as the bridge hands it to the application's dispatcher, and the means to answer
// it exactly once.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/url/url.hpp"
#include "shell/core/app.hpp"
#include "shell/core/window.hpp"

namespace quorvin::shell {

// A command's answer: its success value (JSON null, a string or an object) or its error text.
using CommandResult = std::expected<nlohmann::json, std::string>;

// Answers one call exactly once, now or later, from any thread. The first answer is delivered
// and every later one is ignored; a responder dropped without an answer sends its unanswered
// error, so a page's call never stays pending. `Send` always runs on the main thread: an answer
// given elsewhere is posted there. A responder moves between threads but is used by one at a time.
class Responder {
 public:
  using Send = std::function<void(CommandResult)>;

  Responder() = default;
  Responder(std::string command, Send send);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The error sent when the responder is dropped unanswered (by default "Command <name> was not
  // answered"): a command that answers later names its own failure here.
  void set_unanswered_error(std::string error) { unanswered_ = std::move(error); }

  // Returns false when the call was answered already.
  bool answer(CommandResult result);
  bool resolve(nlohmann::json value) { return answer(std::move(value)); }
  bool reject(std::string error) { return answer(std::unexpected(std::move(error))); }
  bool answered() const { return !send_; }

 private:
  void answer_unanswered() noexcept;

  std::string command_;
  std::optional<std::string> unanswered_;  // made only when needed: calls rarely go unanswered
  Send send_;
};

struct CommandCall {
  std::string command;
  nlohmann::json args;  // always an object
  AppHandle app;
  std::shared_ptr<Window> window;  // the calling window
  std::string webview;             // the label of the calling web view
  Responder responder;
  // The address of the calling page, parsed once for the call: the permission check and the
  // commands' own gates judge the same value. nullopt: none, or not a URL.
  std::optional<url::Url> page;
};

// Routes one call that passed the permission check. Returns false when it knows no command of
// that name (the bridge then answers "Command <name> not found"); otherwise the call is answered
// through its responder, now or later.
using CommandDispatcher = std::function<bool(CommandCall& call)>;

// The text for a name that the dispatcher does not know.
std::string not_found(std::string_view command);

}  // namespace quorvin::shell
