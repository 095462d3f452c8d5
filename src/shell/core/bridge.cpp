#include "shell/core/bridge.hpp"

#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>

#include "shell/core/route.hpp"
#include "shell/foundation/barrier.hpp"

namespace quorvin::shell {
namespace {

// 128 random bits in hexadecimal.
std::expected<std::string, std::string> fresh_random() {
  std::array<unsigned char, kSecretLength / 2> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("no random bytes for the command bridge");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer self) {
  barrier("the command bridge's message handler",
          [&] { static_cast<CommandBridge*>(self)->message(value, reply); });
  return TRUE;
}

// One reference to a pending reply and to the context its answer is made in.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  explicit PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(retain(c)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A reply released unanswered answers the page with undefined.
  ~PendingReply() { webkit_script_message_reply_unref(reply); }

  void send(const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

std::string_view view_of(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return {data ? data : "", size};
}

}  // namespace

CommandBridge::CommandBridge(Private, WebKitUserContentManager* content, std::string handler,
                             std::string secret, CancelToken window, Receive receive)
    : content_(retain(content)),
      handler_(std::move(handler)),
      secret_(std::move(secret)),
      window_(std::move(window)),
      receive_(std::move(receive)) {}

std::expected<std::unique_ptr<CommandBridge>, std::string> CommandBridge::install(
    WebKitUserContentManager* content, const BridgeNames& names, CancelToken window,
    Receive receive) {
  if (names.global.empty()) return std::unexpected("the command bridge needs a page interface");
  auto secret = fresh_random();
  if (!secret) return std::unexpected(secret.error());
  // Page scripts cannot list the handlers, so a frame would have to guess this name first.
  auto suffix = fresh_random();
  if (!suffix) return std::unexpected(suffix.error());
  const std::string handler = (names.world.empty() ? "bridge" : names.world) + "-" + *suffix;
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, handler.c_str(), nullptr)) {
    return std::unexpected("cannot register the command bridge's message handler");
  }
  const std::string script = page_script({names.global, handler, *secret});
  auto bridge = std::make_unique<CommandBridge>(Private{}, content, handler, std::move(*secret),
                                                std::move(window), std::move(receive));
  const std::string signal = "script-message-with-reply-received::" + handler;
  bridge->signal_ = ScopedSignal(
      content, g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), bridge.get()));
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  return bridge;
}

CommandBridge::~CommandBridge() {
  signal_.reset();
  webkit_user_content_manager_unregister_script_message_handler(content_.get(), handler_.c_str());
}

void CommandBridge::message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Responder::Send send = [pending, window = window_](CommandResult result) {
    if (window.cancelled()) return;
    pending->send(encode_answer(result));
  };
  // Whatever lacks the secret came from elsewhere than the page script (a frame, a page script
  // that found the handler): it is answered, and goes no further. The message is made UTF-8 once,
  // with its length: jsc_value_to_string would allocate three bytes per character of it with
  // g_malloc and leave its end to be found again (about 13% of a 1 MB round trip).
  const BytesPtr text(jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr);
  std::string repaired;
  const auto call = text ? open_message(view_of(text.get()), secret_, repaired) : std::nullopt;
  if (!call) {
    send(std::unexpected(std::string(kMalformedCall)));
    return;
  }
  receive_(*call, std::move(send));
}

}  // namespace quorvin::shell
