#pragma once

// Libraries the shell needs only for rare work (an update's download, hash, check and install)
// are opened when that work first runs, not linked: a linked library is mapped and relocated at
// every start, which costs start-up time and resident memory whether it is used or not.
//
// A user lists the functions it calls in an X-macro and gets a struct of pointers, each typed as
// its header declares it:
//
//   #define ZLIB_FUNCTIONS(X) X(inflateInit_) X(inflate) X(inflateEnd)
//   struct Zlib { ZLIB_FUNCTIONS(QUORVIN_LIBRARY_MEMBER) };
//   const std::optional<Zlib>& zlib() {
//     static const auto loaded =
//         base::load_library<Zlib>("libz.so.1", [](void* library, Zlib& functions) {
//           bool complete = true;
//           ZLIB_FUNCTIONS(QUORVIN_LIBRARY_LOOKUP)
//           return complete;
//         });
//     return loaded;
//   }
//
// Libraries are opened by their ABI's name (the soname of the version built against) and never
// closed: their global state lives as long as the process.

#include <dlfcn.h>

#include <optional>

// A member `name` typed as the function `::name`, null until looked up.
#define QUORVIN_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
// Looks `name` up in `library` into `functions.name`; clears `complete` when it is missing.
#define QUORVIN_LIBRARY_LOOKUP(name) \
  complete = quorvin::base::find_function(library, #name, functions.name) && complete;

namespace quorvin::base {

template <typename Function>
bool find_function(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Opens `soname` and fills a `Functions` with `lookup(library, functions)`, which returns whether
// every function was found (and may finish setting the library up). Nullopt when the library or
// one of its functions is missing, or the set-up failed; the library is then closed again.
template <typename Functions, typename Lookup>
std::optional<Functions> load_library(const char* soname, Lookup lookup) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  Functions functions;
  if (!lookup(library, functions)) {
    dlclose(library);
    return std::nullopt;
  }
  return functions;
}

}  // namespace quorvin::base
