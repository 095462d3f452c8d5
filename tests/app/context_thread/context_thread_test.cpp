/*
 * Checks that build_on_context_thread runs its callable on a separate, named thread with a large
 * enough stack, and returns either the built context or an error carrying the exception's text.
 */
#include "app/context_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace quorvin {
namespace {

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  pthread_t caller = pthread_self();
  bool other_thread = false;
  // The probes run inside the callable, where pthread_self() is the building thread, and their
  // results leave through locals captured by reference.
  auto context = build_on_context_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    // Linux caps a thread name at 16 bytes with its terminator; "quorvin-context" has 15
    // characters, so it just fits.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    other_thread = !pthread_equal(caller, pthread_self());
    shell::Context built;
    built.config.product_name = "built";
    return built;
  });
  ASSERT_TRUE(context);
  EXPECT_EQ(context->config.product_name, "built");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(name, "quorvin-context");
}

TEST(ContextThread, AFailingConstructionIsReportedNotThrown) {
  auto context = build_on_context_thread(
      []() -> shell::Context { throw std::runtime_error("out of memory"); });
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().code, ContextThreadError::ConstructionFailed);
  EXPECT_EQ(context.error().cause, "out of memory");
}

}  // namespace
}  // namespace quorvin
