#pragma once

// A process started while the install holds the exit (the browser delivers a sign-in link, or
// the user starts the program again) hands over to this quitting instance, whose window is gone.
// A start that carries exactly one link of the application's scheme is kept and made again, from
// the application image, once this process has torn down and let go of its single-instance name:
// the new process gets that link and nothing else. What a real later process never passes (an
// option such as --appimage-extract, which an image's runtime acts on before the shell runs, or
// several arguments) and the caller's folder never reach the new image.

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
  std::string link;  // as parsed, of the application's scheme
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

// Takes a later process's start when an install holds the exit: true when the install holds it
// (kept when it carries just one link of ours, dropped otherwise), false when the running instance
// serves it as usual. Main thread.
bool defer_start_during_install(shell::AppHandle app, const std::vector<std::string>& argv);

// Starts the application image again for every kept start, with its link alone as argument, in
// this process's folder. Call once the application has torn down, so that the new process finds
// the single-instance name free.
void start_deferred(shell::AppHandle app);

}  // namespace quorvin::desktop_updates
