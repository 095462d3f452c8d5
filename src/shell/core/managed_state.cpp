/*
 * Keeps one shared object per type in a map: lookups share the lock, and an insertion takes it
 * alone.
 */
#include "shell/core/managed_state.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorvin::shell {
namespace {

std::string readable_name(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);  // NOLINT: allocated by the demangler with malloc
  return name;
}

}  // namespace

void* ManagedState::find(std::type_index type) const {
  std::shared_lock lock(mutex_);
  auto it = states_.find(type);
  // The bare pointer outlives the lock because entries are neither replaced nor removed.
  return it == states_.end() ? nullptr : it->second.get();
}

void ManagedState::insert(std::type_index type, std::shared_ptr<void> value) {
  bool added = false;
  {
    std::unique_lock lock(mutex_);
    // emplace leaves an existing entry untouched and reports it through `second`.
    added = states_.emplace(type, std::move(value)).second;
  }
  if (!added) {
    std::fprintf(stderr, "state for type '%s' is already being managed\n",
                 readable_name(type).c_str());
    std::abort();
  }
}

}  // namespace quorvin::shell
