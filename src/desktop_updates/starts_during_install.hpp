#pragma once

// A process started while the install holds the exit (the user starts the program again, or the
// browser delivers a sign-in link) hands over to this quitting instance, whose window is gone.
// Its start is kept and made again, from the application image, once this process has torn down
// and let go of its single-instance name: the new process starts normally, with its arguments.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/guarded.hpp"
#include "shell/core/app.hpp"

namespace quorvin::desktop_updates {

// Kept starts beyond this are dropped: a flood of starts gives a few shells, not a flood.
inline constexpr std::size_t kMaxDeferredStarts = 8;

struct DeferredStart {
  std::vector<std::string> argv;  // program name first
  std::string cwd;
};

// Managed beside StagedUpdate, for the application image at `image`.
class DeferredStarts {
 public:
  explicit DeferredStarts(std::string image) : image_(std::move(image)) {}
  const std::string& image() const { return image_; }
  base::Guarded<std::vector<DeferredStart>>& starts() { return starts_; }

 private:
  std::string image_;
  base::Guarded<std::vector<DeferredStart>> starts_;
};

// Keeps a later process's start when an install holds the exit; true when it was kept, false
// when the running instance serves it as usual. Main thread.
bool defer_start_during_install(shell::AppHandle app, const std::vector<std::string>& argv,
                                const std::string& cwd);

// Starts the application image again for every kept start, in the start's working directory
// (or this process's, when that is gone) with its arguments. Call once the application has torn
// down, so that the new process finds the single-instance name free.
void start_deferred(shell::AppHandle app);

}  // namespace quorvin::desktop_updates
