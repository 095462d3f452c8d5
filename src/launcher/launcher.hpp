#pragma once

namespace quorvin {

// The program's start: `--help` and `--version` alone are answered here and touch nothing else.
// A process that finds the shell already running hands its command line
// over and ends, having loaded no more than GIO. Otherwise it loads the shell from the private
// library next to the program and runs it. Returns the process's exit status.
int launch();

}  // namespace quorvin
