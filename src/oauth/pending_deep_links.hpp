#pragma once

#include <utility>

#include "base/sync/guarded.hpp"
#include "base/time/clock.hpp"
#include "oauth/callbacks.hpp"

namespace quorvin::oauth {

// The sign-in store: one Callbacks behind one breakable lock, nothing else.
class PendingDeepLinks {
 public:
  explicit PendingDeepLinks(base::Clock clock = base::monotonic_clock())
      : callbacks_(Callbacks(std::move(clock))) {}

  base::Guarded<Callbacks>& callbacks() { return callbacks_; }

 private:
  base::Guarded<Callbacks> callbacks_;
};

}  // namespace quorvin::oauth
