/*
 * Checks how the cause of a failure is recorded and cleaned. Each log_cause call must leave one
 * journal entry, filed under its step, and without_address must put a placeholder where an address
 * stood in a cause. The first test reads back through the capture what its own two calls wrote;
 * the second works on plain strings.
 */
#include "shell/foundation/fault.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/journal_capture.hpp"

namespace quorvin::shell {
namespace {

using testing::JournalCapture;

class Causes : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the capture is in place before log_cause
  // writes anything.
  static void SetUpTestSuite() { JournalCapture::install(); }
};

// The cause follows the message in one debug entry of the domain "quorvin", named by its step.
TEST_F(Causes, ACauseGoesToTheJournalAtDebugLevelUnderItsStep) {
  log_cause("update check", "no manifest", "HTTP status 503");
  log_cause("update install", "the install did not complete", "");
  const auto entries = JournalCapture::take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].where, "update check");
  EXPECT_EQ(entries[0].message, "no manifest: HTTP status 503");
  // GLib can set flag bits beside the level, so the mask strips them before the comparison.
  EXPECT_EQ(entries[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_DEBUG);
  EXPECT_EQ(entries[1].message, "the install did not complete");
}

TEST_F(Causes, ACauseLosesEveryCopyOfItsAddress) {
  constexpr std::string_view kAddress = "https://app.example/sign-in?state=s3cr3t";
  const struct {
    std::string_view cause;
    std::string_view address;
    std::string_view kept;
  } cases[] = {
      {"Failed to open “https://app.example/sign-in?state=s3cr3t”", kAddress,
       "Failed to open “<address>”"},
      {"https://app.example/sign-in?state=s3cr3t and https://app.example/sign-in?state=s3cr3t",
       kAddress, "<address> and <address>"},
      {"Connection refused", kAddress, "Connection refused"},
      // Only the whole address goes: its host alone says nothing secret.
      {"Could not resolve app.example", kAddress, "Could not resolve app.example"},
      {"nothing to hide", "", "nothing to hide"},
      {"", kAddress, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_address(c.cause, c.address), c.kept) << c.cause;
  }
}

}  // namespace
}  // namespace quorvin::shell
