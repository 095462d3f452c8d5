#pragma once

#include <string>

namespace quorvin::shell {

// Opens `uri` with the desktop's default handler for it (the default browser for an https
// address), naming no program. Returns at once; the launch completes on the calling thread's
// main context, so call it on the main thread.
void open_with_default_handler(const std::string& uri);

}  // namespace quorvin::shell
