#pragma once

// The command bridge of one window: the page script of bridge_script.hpp and a message handler
// with reply in the page's own world of the window's user content manager. The handler's name
// and the secret that opens every message are fresh for each window. Main thread only.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/command.hpp"
#include "shell/foundation/gobject.hpp"
#include "shell/ipc/bridge_script.hpp"
#include "shell/runtime/cancel.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace quorvin::shell {

class CommandBridge {
 public:
  // Receives each call the page script posts, without the secret; `send` takes its one answer.
  using Receive = std::function<void(std::string_view message, Responder::Send send)>;

  // Adds the script and the handler to `content`. Answers given once `window` (the window's
  // cancellation) is cancelled are dropped: the bridge goes with its window, after that.
  static std::expected<std::unique_ptr<CommandBridge>, std::string> install(
      WebKitUserContentManager* content, const BridgeNames& names, CancelToken window,
      Receive receive);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Signal entry point.
  void message(JSCValue* value, WebKitScriptMessageReply* reply);

  struct Private {};
  CommandBridge(Private, WebKitUserContentManager* content, std::string handler, std::string secret,
                CancelToken window, Receive receive);

 private:
  GObjectPtr<WebKitUserContentManager> content_;
  std::string handler_;
  std::string secret_;
  CancelToken window_;
  Receive receive_;
  ScopedSignal signal_;
};

}  // namespace quorvin::shell
