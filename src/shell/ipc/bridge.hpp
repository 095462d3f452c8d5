#pragma once

// The command bridge of one window: the two scripts of bridge_script.hpp and a message handler
// with reply, registered in the bridge's isolated script world of the window's own user content
// manager. Main thread only.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/gobject.hpp"
#include "shell/ipc/bridge_script.hpp"
#include "shell/ipc/command.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace quorvin::shell {

class CommandBridge {
 public:
  // Receives each message posted by the bridge script; `send` takes its one answer.
  using Receive = std::function<void(std::string_view message, Responder::Send send)>;

  // Adds the scripts and the handler to `content`, with a fresh secret for this window.
  static std::expected<std::unique_ptr<CommandBridge>, std::string> install(
      WebKitUserContentManager* content, const BridgeNames& names, Receive receive);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Signal entry point.
  void message(JSCValue* value, WebKitScriptMessageReply* reply);

  struct Private {};
  CommandBridge(Private, WebKitUserContentManager* content, std::string world, Receive receive);

 private:
  GObjectPtr<WebKitUserContentManager> content_;
  std::string world_;
  Receive receive_;
  ScopedSignal signal_;
  // Answers that arrive after the bridge is gone are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvin::shell
