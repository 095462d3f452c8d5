#pragma once

// RAII for GLib and GObject references and signal connections.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace quorvin::shell {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

// Owns one reference of a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference (for borrowed pointers that must be kept).
template <class T>
GObjectPtr<T> retain(T* object) {
  if (object) g_object_ref(object);
  return GObjectPtr<T>(object);
}

struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

struct MainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// A signal connection that is disconnected when it goes out of scope, unless the object is
// already gone (tracked by a weak pointer).
class ScopedSignal {
 public:
  ScopedSignal() = default;
  ScopedSignal(gpointer instance, gulong id) : instance_(instance), id_(id) {
    if (instance_) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;
  ScopedSignal(ScopedSignal&& other) noexcept { *this = std::move(other); }
  ScopedSignal& operator=(ScopedSignal&& other) noexcept {
    if (this != &other) {
      reset();
      instance_ = other.instance_;
      id_ = other.id_;
      if (instance_) {
        g_object_remove_weak_pointer(G_OBJECT(instance_), &other.instance_);
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
      }
      other.instance_ = nullptr;
      other.id_ = 0;
    }
    return *this;
  }
  ~ScopedSignal() { reset(); }

  void reset() {
    if (instance_) {
      g_signal_handler_disconnect(instance_, id_);
      g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace quorvin::shell
