#pragma once

// The exception barrier: every C callback of the window shell (GLib sources and idles, signal
// handlers, GDBus handlers, asynchronous completions) runs its C++ body through it, so that an
// escaping exception never unwinds through a C frame. The exception is reported once on standard
// error, naming where it happened, and the callback returns its fallback value.

#include <exception>
#include <type_traits>
#include <utility>

namespace quorvin::shell {

// Writes "exception escaped <where>: <what>" to standard error. Must be called from a catch block.
void report_escaped_exception(const char* where) noexcept;

// Runs `body`; returns false when it threw (the exception has been reported).
template <class Body>
bool barrier(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    report_escaped_exception(where);
    return false;
  }
}

// Runs `body` and returns its value, or `fallback` when it threw.
template <class Body, class Result = std::invoke_result_t<Body>>
Result barrier_or(const char* where, Result fallback, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    report_escaped_exception(where);
    return fallback;
  }
}

}  // namespace quorvin::shell
