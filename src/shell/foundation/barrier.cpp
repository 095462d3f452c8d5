/*
 * Prints an escaped exception to standard error, with its text if it derives from std::exception.
 */
#include "shell/foundation/barrier.hpp"

#include <cstdio>

namespace quorvin::shell {

void report_escaped_exception(const char* where) noexcept {
  try {
    // Rethrows the exception being handled; with none, this ends the process.
    throw;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception escaped %s: %s\n", where, error.what());
  } catch (...) {
    std::fprintf(stderr, "exception escaped %s: unknown exception\n", where);
  }
}

}  // namespace quorvin::shell
