/*
 * Hands the whole run to launch and returns its exit status.
 */
#include "launcher/launcher.hpp"

int main() {
  return quorvin::launch();
}
