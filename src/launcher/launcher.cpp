#include "launcher/launcher.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "config/identity.hpp"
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

}  // namespace

int launch() {
  auto handed = shell::hand_over_to_running_instance(config::kIdentifier);
  // The same report as the shell's own single-instance service gives.
  if (!handed) return fatal("single-instance: " + handed.error());
  if (*handed == shell::HandOver::Delivered) return 0;
  return run_shell();
}

}  // namespace quorvin
