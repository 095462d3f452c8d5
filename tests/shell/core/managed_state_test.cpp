/*
 * Keeps values of different types in one holder and finds each by its type alone. An absent type
 * gives a null pointer, and registering a type twice ends the process.
 */
#include "shell/core/managed_state.hpp"

#include <gtest/gtest.h>

namespace quorvin::shell {
namespace {

struct Counter {
  int value = 0;
};
struct Other {};

TEST(ManagedState, HoldsOneInstancePerType) {
  ManagedState states;
  EXPECT_EQ(states.get<Counter>(), nullptr);
  states.manage(Counter{7});
  states.manage(Other{});
  ASSERT_NE(states.get<Counter>(), nullptr);
  EXPECT_EQ(states.get<Counter>()->value, 7);
  EXPECT_EQ(states.get<Counter>(), states.get<Counter>());
}

TEST(ManagedStateDeathTest, ASecondRegistrationStopsTheProcessNamingTheType) {
  ManagedState states;
  states.manage(Counter{});
  // The message must carry the namespaced type name; `.*` leaves room for the unnamed namespace.
  EXPECT_DEATH(states.manage(Counter{}), "quorvin::shell::.*Counter");
}

}  // namespace
}  // namespace quorvin::shell
