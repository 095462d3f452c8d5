#include "shell/ipc/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace quorvin::shell {
namespace {

// Runs in the page's world before any page script. Everything it uses later is taken here, so a
// page that replaces built-ins afterwards (dispatchEvent, CustomEvent, JSON, Promise, the detail
// getter, String methods) neither sees nor changes the traffic. Objects it builds for built-ins
// to read have no prototype, so no getter a page adds to Object.prototype is consulted.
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
  const indexOf = callOf(String.prototype.indexOf);
  const slice = callOf(String.prototype.slice);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const EventType = CustomEvent;
  const dispatch = callOf(EventTarget.prototype.dispatchEvent);
  const listen = callOf(EventTarget.prototype.addEventListener);
  const detailOf = callOf(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  const CALL = @CALL@;
  const ANSWER = @ANSWER@;
  const pending = { __proto__: null };
  let last = 0;

  listen(w, ANSWER, (event) => {
    const detail = detailOf(event);
    if (typeof detail !== 'string') return;
    const space = indexOf(detail, ' ');
    const id = slice(detail, 0, space);
    const call = pending[id];
    if (call === undefined) return;
    delete pending[id];
    let answer = null;
    try {
      answer = parse(slice(detail, space + 1));
    } catch (error) {}
    if (answer !== null && typeof answer === 'object' && answer.ok === true) {
      call.resolve(answer.value);
    } else {
      call.reject(answer !== null && typeof answer === 'object' && typeof answer.error === 'string'
                      ? answer.error : 'Command call was not answered');
    }
  }, false);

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

  // The id is taken only after the page's own code (a toString, a toJSON, a getter) has run, so
  // a call made from within it still gets a lower id than the call around it.
  const invoke = (command, args) => new PromiseType((resolve, reject) => {
    const name = nameOf(command);
    const given = typeof args === 'object' && args !== null && !isArray(args) ? args : undefined;
    let text;
    try {
      text = stringify({ __proto__: null, command: name, args: given });
    } catch (error) {
      text = stringify({ __proto__: null, command: name });
    }
    const id = toText(++last);
    pending[id] = { __proto__: null, resolve, reject };
    dispatch(w, new EventType(CALL, { __proto__: null, detail: id + ' ' + text }));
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

// Runs in the bridge's isolated world, which page scripts cannot enter; its built-ins are its
// own. Each call is forwarded once: an id that is not above the last one seen is dropped.
// JSON.stringify writes a lone surrogate as an escape that no strict JSON reader accepts; those
// become U+FFFD so that every call reaches the native side and gets its answer.
constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const CALL = @CALL@;
  const ANSWER = @ANSWER@;
  const LONE_SURROGATE = /\\(?:\\|u(d[89a-f][0-9a-f]{2}))/g;
  let last = 0;
  const answer = (id, text) => {
    window.dispatchEvent(new CustomEvent(ANSWER, { detail: id + ' ' + text }));
  };
  window.addEventListener(CALL, (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const space = detail.indexOf(' ');
    const id = detail.slice(0, space);
    const n = Number(id);
    if (!(n > last) || !Number.isSafeInteger(n)) return;
    last = n;
    let message = detail.slice(space + 1);
    if (message.includes('\\ud')) {
      message = message.replace(LONE_SURROGATE, (text, lone) => (lone ? '\\ufffd' : text));
    }
    handler.postMessage(message).then(
        (reply) => answer(id, typeof reply === 'string'
                                  ? reply : '{"ok":false,"error":"Command call was not answered"}'),
        (error) => answer(id, JSON.stringify({ ok: false, error: String(error && error.message) })));
  }, false);
})();
)js";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string fill(std::string_view source, const BridgeEvents& events) {
  std::string script(source);
  replace_all(script, "@CALL@", nlohmann::json(events.call).dump());
  replace_all(script, "@ANSWER@", nlohmann::json(events.answer).dump());
  replace_all(script, "@GLOBAL@", nlohmann::json(events.global).dump());
  replace_all(script, "@HANDLER@", kBridgeHandler);
  return script;
}

}  // namespace

BridgeEvents bridge_events(const BridgeNames& names, std::string_view secret) {
  std::string base = names.world + "-";
  base += secret;
  return {names.global, base + "-call", base + "-answer"};
}

std::string page_script(const BridgeEvents& events) {
  return fill(kPageScript, events);
}

std::string bridge_script(const BridgeEvents& events) {
  return fill(kBridgeScript, events);
}

}  // namespace quorvin::shell
