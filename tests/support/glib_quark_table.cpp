#include "support/glib_quark_table.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <glib.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <string_view>

// The allocator's interface, which GCC exports but ships no header for.
extern "C" int __sanitizer_get_ownership(const volatile void* pointer);
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

namespace quorvin::testing {

#if defined(__SANITIZE_ADDRESS__)
namespace {

constexpr GQuark kTableSize = 2048;

struct Search {
  GQuark quarks;  // the quarks that exist, all in the first table
  const void* table = nullptr;
};

// A heap block of the first table's size whose every entry is its quark's string.
bool is_quark_table(const void* candidate, GQuark quarks) {
  if (!__sanitizer_get_ownership(candidate) ||
      __sanitizer_get_allocated_size(candidate) != kTableSize * sizeof(const gchar*)) {
    return false;
  }
  const auto* strings = static_cast<const gchar* const*>(candidate);
  for (GQuark quark = 1; quark < quarks; ++quark) {
    if (strings[quark] != g_quark_to_string(quark)) return false;
  }
  return true;
}

// GLib holds the table in one of its writable globals.
int search_glib_globals(dl_phdr_info* info, size_t, void* data) noexcept {
  auto& search = *static_cast<Search*>(data);
  if (!info->dlpi_name || !std::string_view(info->dlpi_name).contains("libglib-2.0.so")) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W)) continue;
    const auto begin = info->dlpi_addr + segment.p_vaddr;
    for (auto at = (begin + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
         at + sizeof(void*) <= begin + segment.p_memsz; at += sizeof(void*)) {
      const void* candidate = *reinterpret_cast<const void* const*>(at);
      if (is_quark_table(candidate, search.quarks)) {
        search.table = candidate;
        return 1;
      }
    }
  }
  return 1;
}

}  // namespace

void keep_glib_quark_table() {
  static const bool kept = [] {
    // A new quark's number is the count of quarks before it.
    Search search{g_quark_from_static_string("quorvin-test-quark-count") + 1};
    if (search.quarks > kTableSize) return false;
    dl_iterate_phdr(search_glib_globals, &search);
    if (search.table) __lsan_ignore_object(search.table);
    return search.table != nullptr;
  }();
  (void)kept;
}
#else
void keep_glib_quark_table() {}
#endif

}  // namespace quorvin::testing
