/*
 * Links the scripts of a user content manager to a native receiver. Installing draws a random
 * secret, builds both scripts' shared data from it, connects the message signal, registers the
 * handler and adds the scripts, in that order. A posted message travels from the signal through a
 * static callback into the bridge, which hands its text to the receiver with a function that sends
 * the answer. That function keeps the reply alive for a later answer, and a weak token tells it
 * when the bridge is gone.
 */
#include "shell/ipc/bridge.hpp"

#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>

#include "shell/core/barrier.hpp"
#include "shell/ipc/bridge_script.hpp"
#include "shell/ipc/route.hpp"

namespace quorvin::shell {
namespace {

// Writes 16 random bytes as 32 lowercase hex digits, high half first: the byte 0xa7 becomes "a7".
// An interrupted read is tried again; another failure ends in an error, never in a shorter secret.
std::expected<std::string, std::string> fresh_secret() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("no random bytes for the command bridge");
    }
    // A read may return fewer bytes than asked for, so the next round asks only for the rest:
    // after 10 bytes, for 6 more.
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (const unsigned char byte : bytes) {
    secret += kHex[byte >> 4];
    secret += kHex[byte & 0xf];
  }
  return secret;
}

// A null `world` puts the script into the page's own world, next to the page's scripts.
void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The manager holds its own reference to the script, so ours is dropped here.
  webkit_user_script_unref(script);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer self) {
  barrier("the command bridge's message handler",
          [&] { static_cast<CommandBridge*>(self)->message(value, reply); });
  // TRUE ends the signal's emission; the reply can still be answered later through the reference
  // taken in message().
  return TRUE;
}

// One reference to a pending reply and to the context its answer is made in.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  explicit PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(retain(c)) {}
  // A copy would release the same reply reference twice.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A reply released unanswered answers the page with undefined.
  ~PendingReply() { webkit_script_message_reply_unref(reply); }

  void send(const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

}  // namespace

CommandBridge::CommandBridge(Private, WebKitUserContentManager* content, std::string world,
                             Receive receive)
    : content_(retain(content)), world_(std::move(world)), receive_(std::move(receive)) {}

std::expected<std::unique_ptr<CommandBridge>, std::string> CommandBridge::install(
    WebKitUserContentManager* content, const BridgeNames& names, Receive receive) {
  if (names.global.empty() || names.world.empty()) {
    return std::unexpected("the command bridge needs a page interface name and a script world");
  }
  auto secret = fresh_secret();
  if (!secret) return std::unexpected(secret.error());
  const BridgeEvents events = bridge_events(names, *secret);
  const std::string& world = names.world;
  const std::string handler(kBridgeHandler);

  auto bridge = std::make_unique<CommandBridge>(Private{}, content, world, std::move(receive));
  const std::string signal = "script-message-with-reply-received::" + handler;
  // Connected before the handler is registered, so no message can arrive without a listener.
  bridge->signal_ = ScopedSignal(
      content, g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), bridge.get()));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, handler.c_str(), world.c_str())) {
    return std::unexpected("cannot register the command bridge's message handler");
  }
  add_script(content, bridge_script(events), world.c_str());
  add_script(content, page_script(events), nullptr);
  return bridge;
}

CommandBridge::~CommandBridge() {
  // Disconnected first, so that no message can reach a bridge whose members are being destroyed.
  signal_.reset();
  webkit_user_content_manager_unregister_script_message_handler_in_world(
      content_.get(), std::string(kBridgeHandler).c_str(), world_.c_str());
}

void CommandBridge::message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // std::function needs a callable it can copy, so the copies share one PendingReply, and the last
  // one to go releases the reply.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Responder::Send send = [pending, alive = std::weak_ptr<int>(alive_)](CommandResult result) {
    if (alive.expired()) return;
    pending->send(encode_answer(result));
  };
  if (!jsc_value_is_string(value)) {
    send(std::unexpected(std::string(kMalformedCall)));
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  // The view points into `text`, which is freed on return, so a receiver that works later must
  // copy it.
  receive_(text ? std::string_view(text.get()) : std::string_view(), std::move(send));
}

}  // namespace quorvin::shell
