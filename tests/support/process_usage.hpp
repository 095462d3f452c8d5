#pragma once

// What a process holds, read from /proc: resident memory, open file descriptors, threads, and
// the processes it started. For soak tests that compare the start of a run with its end.

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quorvin::testing {

struct ProcessUsage {
  pid_t pid = 0;
  std::size_t rss_kib = 0;
  std::size_t fds = 0;
  std::size_t threads = 0;
};

inline std::size_t count_entries(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// Open descriptors, except those of files under /proc and /sys: WebKit's memory-pressure monitor
// opens its own (meminfo, the cgroup's limits) in the application's process when it first polls,
// whenever that is, and keeps them.
inline std::size_t count_fds(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (!target.starts_with("/proc/") && !target.starts_with("/sys/")) ++count;
  }
  return count;
}

// Threads, except JavaScriptCore's collector and its helpers (one per core, at most eight): they
// start when a heap first collects, in the web process and in the application's alike (script
// results live in a heap of its own there), whenever that is, and stay. WebKit names threads by
// the end of their name when it is longer than the system allows.
inline std::size_t count_threads(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "HeapHelper" && !name.ends_with("ollector Thread")) ++count;
  }
  return count;
}

// The value of a "Name:   value kB" line of /proc/<pid>/status.
inline std::optional<std::size_t> status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":"))
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

inline std::optional<ProcessUsage> usage_of(pid_t pid) {
  const auto rss = status_field(pid, "VmRSS");
  if (!rss) return std::nullopt;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  return ProcessUsage{pid, *rss, count_fds(proc / "fd"), count_threads(proc / "task")};
}

// User and system time so far, in clock ticks.
inline std::size_t cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command name: state (3) … utime (14), stime (15).
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::size_t ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return ticks;
}

// What each thread is called and where each descriptor leads, for a message that shows what grew.
inline std::string describe_holdings(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::string text = "threads:";
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc / "task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    text += " " + name + ";";
  }
  text += "\nfds:";
  for (std::filesystem::directory_iterator it(proc / "fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    text += " " + std::filesystem::read_symlink(it->path(), unreadable).string() + ";";
  }
  return text;
}

// The processes below `ancestor` whose command name (as /proc shows it, at most 15 characters)
// begins with `name`.
inline std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name) {
  const auto parent_of = [](pid_t pid) -> std::optional<pid_t> {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last
    // ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  };
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string entry = it->path().filename();
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(entry.c_str());
    std::ifstream comm_file(it->path() / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (!comm.starts_with(name)) continue;
    for (auto up = parent_of(pid); up && *up > 1; up = parent_of(*up)) {
      if (*up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace quorvin::testing
