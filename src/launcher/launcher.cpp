#include "launcher/launcher.hpp"

#include <dlfcn.h>
#include <glib.h>

#include <cstdio>
#include <string>

#include "config/config.hpp"
#include "shell/desktop/single_instance.hpp"

namespace quorvin {
namespace {

constexpr int kFatalStatus = 101;
constexpr char kEntryPoint[] = "quorvin_shell_run";

int fatal(const std::string& error) {
  std::fprintf(stderr, "failed to run the Quorvin desktop shell: %s\n", error.c_str());
  return kFatalStatus;
}

// The library lies at the same place relative to the program in the build tree and installed.
std::string shell_library_path() {
  g_autofree char* program = g_file_read_link("/proc/self/exe", nullptr);
  if (!program) return QUORVIN_SHELL_LIBRARY;
  g_autofree char* folder = g_path_get_dirname(program);
  g_autofree char* path = g_build_filename(folder, QUORVIN_SHELL_LIBRARY, nullptr);
  return path;
}

int run_shell() {
  const std::string path = shell_library_path();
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
