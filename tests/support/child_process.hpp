#pragma once

// A program a test starts as a desktop would (the shell, a window manager), on top of the test's
// own environment, and kills if it still runs when the test is done with it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvin::testing {

// Polls `done` until it holds or `timeout` has passed, for what another process does (the test's
// own main loop has nothing to run meanwhile).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ChildProcess {
 public:
  // `argv[0]` is looked up on PATH; each of `env` is "NAME=value" to set or "NAME" to unset.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    pid_ = fork();
    if (pid_ != 0) return;
    for (auto& entry : env) {
      if (entry.find('=') == std::string::npos) {
        unsetenv(entry.c_str());
      } else {
        putenv(entry.data());
      }
    }
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ~ChildProcess() { kill_now(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends it `number` (SIGTERM: as the session ends it), unless it has ended already.
  void signal(int number) {
    if (pid_ > 0 && !exit_status()) kill(pid_, number);
  }

  // Ends it as a crash would, unless it has ended already.
  void kill_now() {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = 128 + SIGKILL;
  }

  // Its exit status once it has ended (128 and the signal for one a signal ended), without
  // waiting for it.
  std::optional<int> exit_status() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quorvin::testing
