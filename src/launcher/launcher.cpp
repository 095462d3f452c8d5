#include "launcher/launcher.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/identity.hpp"
#include "shell/desktop/process_arguments.hpp"
#include "shell/desktop/single_instance.hpp"
#include "shell/layout/private_dir.hpp"

namespace quorvin {
namespace {

constexpr int kFatalStatus = 101;
constexpr char kEntryPoint[] = "quorvin_shell_run";

int fatal(const std::string& error) {
  std::fprintf(stderr, "failed to run the Quorvin desktop shell: %s\n", error.c_str());
  return kFatalStatus;
}

constexpr char kUsage[] =
    "Usage: quorvin [LINK]\n"
    "Opens the Quorvin dashboard in a window of its own. Started again while it runs, it hands\n"
    "LINK (such as a sign-in callback, cz.quorvin.app://auth?...) to the running window and\n"
    "exits.\n"
    "\n"
    "Options:\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

// What `quorvin --help` and `quorvin --version` print. Only the option alone is one: any other
// command line is the running instance's to read, as deep links and arguments.
std::optional<std::string> informational_answer(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return std::nullopt;
  if (argv[1] == "--help") return kUsage;
  if (argv[1] == "--version") return "quorvin " + std::string(config::kVersion) + "\n";
  return std::nullopt;
}

// Printed by a process that needs neither a display nor the session bus. A write that fails
// (a closed or full standard output) ends with a failure, so a script sees no half answer.
int print_and_exit(const std::string& text) {
  const bool written = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  if (written) return 0;
  std::fprintf(stderr, "quorvin: cannot write to standard output\n");
  return 1;
}

int run_shell() {
  // In the private folder, which lies at the same place relative to the program in the build
  // tree and installed.
  const auto folder = shell::private_library_dir();
  if (folder.empty()) return fatal("cannot find the program's own folder");
  const std::string path = (folder / "libquorvin.so").string();
  // Never closed: GTK and the web engine cannot be unloaded, and the process ends with them.
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) return fatal(std::string("cannot load the shell: ") + dlerror());
  auto* run = reinterpret_cast<int (*)()>(dlsym(library, kEntryPoint));
  if (!run) return fatal("the shell library " + path + " has no " + kEntryPoint);
  return run();
}

// From the program's first moment to the shell's watch (watch_exit_signals), the exit signals
// wait instead of ending the process: the shell takes them as the user's exit once it watches
// them, and a process that hands over or answers --help ends with its own status all the same.
// Blocked before any thread starts, so that every thread keeps them blocked and the kernel
// holds them for the main thread.
void hold_exit_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

int launch() {
  hold_exit_signals();
  if (const auto argv = shell::process_arguments()) {
    if (auto answer = informational_answer(*argv)) return print_and_exit(*answer);
  }
  auto handed = shell::hand_over_to_running_instance(config::kIdentifier);
  // The same report as the shell's own single-instance service gives.
  if (!handed) return fatal("single-instance: " + handed.error());
  if (*handed == shell::HandOver::Delivered) return 0;
  return run_shell();
}

}  // namespace quorvin
