#include "run_within.h"

#include <gtest/gtest.h>

namespace veltrox::testing {
namespace {

TEST(RunWithin, ReportsExitOutputAndError) {
  const ProgramResult r = RunWithin(std::chrono::seconds(60), {"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

// The client tests rest on this: a program that never ends, with a child that
// holds its output open, is killed with the child at the limit.
TEST(RunWithin, KillsAStalledProgramAndWhatItStartedAtTheLimit) {
  const ProgramResult r = RunWithin(std::chrono::seconds(1), {"sh", "-c", "echo started; sleep 600 & wait"});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.out, "started\n");
}

}  // namespace
}  // namespace veltrox::testing
