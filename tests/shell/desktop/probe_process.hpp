#pragma once

// Starts the single-instance test program (single_instance_probe) and reads what it writes.

#include <gio/gio.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "shell/foundation/gobject.hpp"

namespace quorvin::shell {

class ProbeProcess {
 public:
  // `argv` is its whole command line, program path first. Without `bus_address` it inherits
  // this process's session bus.
  ProbeProcess(const std::vector<std::string>& argv, const char* identifier,
               const char* cwd = nullptr, const char* bus_address = nullptr) {
    GObjectPtr<GSubprocessLauncher> launcher(
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    g_subprocess_launcher_setenv(launcher.get(), "QUORVIN_PROBE_ID", identifier, TRUE);
    if (bus_address) {
      g_subprocess_launcher_setenv(launcher.get(), "DBUS_SESSION_BUS_ADDRESS", bus_address, TRUE);
    }
    if (cwd) g_subprocess_launcher_set_cwd(launcher.get(), cwd);
    std::vector<const char*> args;
    for (const auto& argument : argv) args.push_back(argument.c_str());
    args.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    process_.reset(g_subprocess_launcher_spawnv(launcher.get(), args.data(), &error));
    if (!process_) throw std::runtime_error(error->message);
    output_.reset(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
  }

  // The next line it writes; blocks until it is written (empty at the end of its output).
  std::string read_line() {
    g_autofree char* line =
        g_data_input_stream_read_line_utf8(output_.get(), nullptr, nullptr, nullptr);
    return line ? line : "";
  }

  // Its exit status, once it has ended (-1 if it did not exit normally).
  int wait() {
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    return g_subprocess_get_if_exited(process_.get()) ? g_subprocess_get_exit_status(process_.get())
                                                      : -1;
  }

 private:
  GObjectPtr<GSubprocess> process_;
  GObjectPtr<GDataInputStream> output_;
};

}  // namespace quorvin::shell
