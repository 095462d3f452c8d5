#pragma once

// Marks data handed to another thread through a channel ThreadSanitizer cannot see: a GLib main
// context, whose locks are futexes inside the uninstrumented GLib. The sending thread calls
// handing_over(p) before it posts p; the receiving thread calls taking_over(p) before it reads
// it. Outside ThreadSanitizer builds both are empty.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_release(void* address);
extern "C" void __tsan_acquire(void* address);
#endif

namespace quorvin::base {

inline void handing_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
}

inline void taking_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
}

}  // namespace quorvin::base
