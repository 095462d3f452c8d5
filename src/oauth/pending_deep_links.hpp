#pragma once

namespace quorvin::oauth {

// Sign-in deep links that wait for the dashboard to read them.
class PendingDeepLinks {};

}  // namespace quorvin::oauth
