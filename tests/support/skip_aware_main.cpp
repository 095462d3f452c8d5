// The main() of every test binary. GoogleTest counts a skipped test as passed and exits 0, so a
// binary whose every test skipped itself (its data or a program it needs is absent) would show
// as passed in CTest's summary. This one exits kSkipped instead, which quorvin_add_test declares
// as the entry's SKIP_RETURN_CODE; a binary with at least one test that ran keeps GoogleTest's
// own status.

#include <gtest/gtest.h>

namespace {

constexpr int kSkipped = 77;  // the usual "skipped" status of test drivers (Automake, Meson)

bool everything_skipped(const testing::UnitTest& unit) {
  return unit.skipped_test_count() > 0 && unit.successful_test_count() == 0 &&
         unit.failed_test_count() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && everything_skipped(*testing::UnitTest::GetInstance())) return kSkipped;
  return status;
}
