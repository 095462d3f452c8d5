#include "app/run.hpp"

int main() {
  quorvin::run();
}
