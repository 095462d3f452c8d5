// One process of a test application. Claims the single-instance name of the identifier in
// QUORVIN_PROBE_ID and writes its role as one line: "primary", "forwarded", "alone" or
// "error: ...". As primary it serves one hand-over, writes it as one JSON line
// {"argv": [...], "cwd": "...", "main_thread": bool} and ends. Its own command line is the
// test's data, so it reads nothing from it.

#include <glib.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "shell/desktop/session_bus.hpp"
#include "shell/desktop/single_instance.hpp"

namespace {

using quorvin::shell::InstanceRole;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* role_name(InstanceRole role) {
  switch (role) {
    case InstanceRole::Primary:
      return "primary";
    case InstanceRole::Forwarded:
      return "forwarded";
    case InstanceRole::Alone:
      return "alone";
  }
  return "unknown";
}

}  // namespace

int main() {
  const char* identifier = g_getenv("QUORVIN_PROBE_ID");
  if (!identifier) return 2;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                g_main_loop_unref);
  GThread* main_thread = g_thread_self();

  const auto bus = quorvin::shell::connect_session_bus();
  quorvin::shell::SingleInstance instance;
  auto role = instance.claim(
      identifier,
      [&](std::vector<std::string> argv, std::string cwd, std::string) {
        nlohmann::json call = {
            {"argv", argv}, {"cwd", cwd}, {"main_thread", g_thread_self() == main_thread}};
        print_line(call.dump());
        g_main_loop_quit(loop.get());
      },
      bus ? bus->get() : nullptr);
  if (!role) {
    print_line("error: " + role.error());
    return 1;
  }
  print_line(role_name(*role));
  if (*role == InstanceRole::Primary) g_main_loop_run(loop.get());
  return 0;
}
