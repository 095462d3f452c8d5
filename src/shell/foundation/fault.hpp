#pragma once

// A failure that keeps its cause. The caller branches on `code`; `message` says what failed in
// the words the program prints, and `cause` why, as the library or the system put it. The
// cause goes to the journal, never to standard error, and must carry no secret, token or a
// link's code.

#include <string>
#include <string_view>
#include <utility>

namespace quorvin::shell {

template <class Code>
struct Fault {
  Code code;
  std::string message;
  std::string cause;  // empty when there is nothing to add
};

// Writes `message` and `cause` to the journal at debug level, through GLib's structured
// logging in the domain "quorvin" (shown with G_MESSAGES_DEBUG=quorvin), with `where` as the
// field QUORVIN_WHERE.
void log_cause(std::string_view where, std::string_view message, std::string_view cause);

template <class Code>
void log_cause(std::string_view where, const Fault<Code>& fault) {
  log_cause(where, fault.message, fault.cause);
}

// `cause` with every occurrence of `address` replaced by "<address>": a library's error text may
// quote the address it failed on, whose query can hold a sign-in state or a signed link's code.
std::string without_address(std::string_view cause, std::string_view address);

}  // namespace quorvin::shell
