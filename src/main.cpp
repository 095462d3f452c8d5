#include "app/run.hpp"

int main() {
  return quorvin::run();
}
