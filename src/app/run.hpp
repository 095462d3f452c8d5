#pragma once

#include "base/time/clock.hpp"
#include "shell/core/builder.hpp"

namespace quorvin {

// The application builder with every service, managed state and the set-up step registered, in
// start-up order. run() uses it; tests build the same application from it.
// `clock` measures the age of stored records (tests pass one they control).
shell::Builder assemble(base::Clock clock = base::monotonic_clock());

// Every run event passes through here.
void on_run_event(shell::AppHandle app, shell::RunEvent& event);

// Assembles and runs the application and tears it down; returns the process's exit status.
int run();

}  // namespace quorvin
