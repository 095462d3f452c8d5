#pragma once

#include <webkit2/webkit2.h>

namespace quorvin::shell {

// True when this machine offers no GPU render node that this user can open (/dev/dri/renderD*):
// the web engine's GL then runs in software (llvmpipe), as under Xvfb, in most containers and on
// remote displays, and its compositing and DMA-BUF rendering cost start-up time and memory for
// nothing.
bool renders_in_software();

// Call first thing in the process, before threads of its own start (it may set an environment
// variable that the web engine reads): where rendering is in software, the web engine's DMA-BUF
// renderer stays off, which otherwise brings up EGL and LLVM in this process before the first web
// process is even started. A value the user has set is left alone.
void prepare_rendering();

// Turns the view's compositing off where rendering is in software; elsewhere the web engine's
// default stays.
void choose_rendering_mode(WebKitWebView* view);

}  // namespace quorvin::shell
