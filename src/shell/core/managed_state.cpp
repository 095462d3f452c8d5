#include "shell/core/managed_state.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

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

void ManagedState::insert(std::type_index type, std::shared_ptr<void> value) {
  if (!states_.emplace(type, std::move(value)).second) {
    std::fprintf(stderr, "state for type '%s' is already being managed\n",
                 readable_name(type).c_str());
    std::abort();
  }
}

}  // namespace quorvin::shell
