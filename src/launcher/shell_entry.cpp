#include "app/run.hpp"

// The private library's only exported symbol: the launcher calls it when this process stays.
extern "C" [[gnu::visibility("default")]] int quorvin_shell_run() {
  return quorvin::run();
}
