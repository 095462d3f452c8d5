#include "shell/ipc/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "base/text/hex.hpp"

namespace quorvin::shell {
namespace {

using base::hex_digit;

// Runs in the page's world before any page script. Everything it uses later is taken here, so a
// page that replaces built-ins afterwards (JSON, Promise and its then, Function.prototype.call,
// apply and bind, Object.prototype.toString, String methods) neither sees nor changes the
// traffic. Objects it hands to built-ins have no prototype, so no getter a page adds to
// Object.prototype is consulted.
//
// The page's own code (a toString, a toJSON, a getter, a Proxy trap) runs only while its
// arguments are written, before the secret is used; what it throws is caught and counts as no
// arguments. From there to the post no page code runs. The reply is a string, so settling the
// post's promise looks nothing up, and its `then` is called with an own `constructor` of
// undefined, which keeps a page's Promise.prototype.constructor or Symbol.species out of it. The
// answer is read with the JSON.parse taken here; resolving the page's promise with an object
// looks up that object's `then`, which shows the page its own answer and nothing else.
//
// The secret and the handler are constants of the outer scope: invoke's source text names them
// but does not contain them, and invoke is the only function handed out.
constexpr std::string_view kPageScript = R"js((() => {
  'use strict';
  if (window.top !== window) return;
  const w = window;
  // Built-ins bound to Function.prototype.call as they are now: callOf(f)(target, ...args).
  const callOf = Function.prototype.bind.bind(Function.prototype.call);
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const isArray = Array.isArray;
  const toText = String;
  const objectToString = callOf(Object.prototype.toString);
  const slice = callOf(String.prototype.slice);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const then = callOf(Promise.prototype.then);
  const HANDLER = w.webkit.messageHandlers[@HANDLER@];
  const post = callOf(HANDLER.postMessage);
  const SECRET = @SECRET@;
  const UNANSWERED = 'Command call was not answered';
  const NO_SPECIES = { __proto__: null, value: undefined };

  const nameOf = (command) => {
    if (typeof command === 'string') return command;
    try {
      if ((typeof command === 'object' && command !== null) || typeof command === 'function') {
        return objectToString(command);
      }
      return toText(command);
    } catch (error) {
      return '';
    }
  };

  // The call as JSON, written around the page's arguments so that no object of ours meets
  // JSON.stringify, which would look up its toJSON.
  const write = (command, args) => {
    const name = stringify(nameOf(command));
    try {
      if (typeof args === 'object' && args !== null && !isArray(args)) {
        const given = stringify(args);
        if (typeof given === 'string') return '{"command":' + name + ',"args":' + given + '}';
      }
    } catch (error) {}
    return '{"command":' + name + '}';
  };

  // The answer: the JSON of the value, or "!" and the JSON of the error text.
  const deliver = (reply, resolve, reject) => {
    let error = UNANSWERED;
    try {
      if (typeof reply === 'string' && reply.length > 0) {
        if (reply[0] !== '!') {
          resolve(parse(reply));
          return;
        }
        error = parse(slice(reply, 1));
      }
    } catch (failure) {}
    reject(typeof error === 'string' ? error : UNANSWERED);
  };

  const invoke = (command, args) => new PromiseType((resolve, reject) => {
    try {
      const call = write(command, args);
      const posted = post(HANDLER, SECRET + call);
      defineProperty(posted, 'constructor', NO_SPECIES);
      then(posted, (reply) => deliver(reply, resolve, reject), () => reject(UNANSWERED));
    } catch (error) {
      reject(UNANSWERED);
    }
  });

  defineProperty(w, @GLOBAL@, {
    __proto__: null,
    value: freeze({ invoke: freeze(invoke) }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)js";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The code unit of the \uXXXX escape at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t escape = text.find('\\', at);
    if (escape == std::string_view::npos || escape + 1 >= text.size()) break;
    out.append(text, at, escape - at);
    const int unit = escaped_unit(text, escape);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const int next = escaped_unit(text, escape + 6);
      if (next >= 0xdc00 && next <= 0xdfff) {
        out.append(text, escape, 12);
        at = escape + 12;
        continue;
      }
    }
    if (unit >= 0xd800 && unit <= 0xdfff) {
      out += "\\ufffd";
      at = escape + 6;
    } else {  // any other escape, including an escaped backslash before a "u"
      out.append(text, escape, 2);
      at = escape + 2;
    }
  }
  if (at < text.size()) out.append(text, at);
  return out;
}

}  // namespace

std::string page_script(const BridgeChannel& channel) {
  std::string script(kPageScript);
  replace_all(script, "@HANDLER@", nlohmann::json(channel.handler).dump());
  replace_all(script, "@SECRET@", nlohmann::json(channel.secret).dump());
  replace_all(script, "@GLOBAL@", nlohmann::json(channel.global).dump());
  return script;
}

std::optional<std::string_view> open_message(std::string_view message, std::string_view secret,
                                             std::string& repaired) {
  if (secret.size() != kSecretLength || message.size() < secret.size()) return std::nullopt;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(message[i] ^ secret[i]);
  }
  if (difference != 0) return std::nullopt;
  message.remove_prefix(secret.size());
  if (message.find("\\u") == std::string_view::npos) return message;
  repaired = replace_lone_surrogates(message);
  return repaired;
}

}  // namespace quorvin::shell
