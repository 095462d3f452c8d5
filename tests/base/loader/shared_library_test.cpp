// Libraries opened at first use: every function found, or nothing at all.

#include "base/loader/shared_library.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace quorvin::base {
namespace {

// One list expanded twice, for the members of the struct and for their lookup, so a function added
// here gets both.
#define TEST_ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)

struct Zlib {
  TEST_ZLIB_FUNCTIONS(QUORVIN_LIBRARY_MEMBER)
};

TEST(SharedLibrary, FindsEveryFunctionItNames) {
  // The callback reports whether every lookup worked, and its answer decides whether the caller
  // gets a table at all.
  const auto zlib = load_library<Zlib>("libz.so.1", [](void* library, Zlib& functions) {
    bool complete = true;
    TEST_ZLIB_FUNCTIONS(QUORVIN_LIBRARY_LOOKUP)
    return complete;
  });
  ASSERT_TRUE(zlib.has_value());
  EXPECT_EQ(std::strncmp(zlib->zlibVersion(), "1.", 2), 0);
  const unsigned char text[] = "123456789";
  EXPECT_EQ(zlib->crc32(0, text, 9), 0xCBF43926U);  // the CRC-32 check value
}

TEST(SharedLibrary, GivesNothingWhenTheLibraryOrAFunctionIsMissing) {
  // The callback must not run without a library. It returns true so that a wrong call is not
  // hidden by a refusal of its own.
  const auto absent = load_library<Zlib>("libquorvin-absent.so.1", [](void*, Zlib&) {
    ADD_FAILURE() << "looked up functions in a library that is not there";
    return true;
  });
  EXPECT_FALSE(absent.has_value());

  const auto incomplete = load_library<Zlib>("libz.so.1", [](void* library, Zlib& functions) {
    bool complete = true;
    TEST_ZLIB_FUNCTIONS(QUORVIN_LIBRARY_LOOKUP)
    using Version = decltype(functions.zlibVersion);
    Version missing = nullptr;
    // The real functions are found and only this name is not, so a table that is nearly complete
    // must still be refused. The lookup stands before `&&` so that it runs whatever came before.
    complete = find_function(library, "quorvin_no_such_function", missing) && complete;
    return complete;
  });
  EXPECT_FALSE(incomplete.has_value());
}

}  // namespace
}  // namespace quorvin::base
