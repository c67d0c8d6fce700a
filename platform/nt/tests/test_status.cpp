/*
 * Checks status classes and names, the machine root and the settable clock. The root and the clock
 * are process-wide, so the clock test releases its pin before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "nt/Clock.h"
#include "nt/Machine.h"
#include "nt/Status.h"

TEST(Status, ClassesAndNames) {
  EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  // A warning status counts as neither success nor error.
  EXPECT_FALSE(NT_SUCCESS(STATUS_NO_MORE_ENTRIES));
  EXPECT_FALSE(NT_ERROR(STATUS_NO_MORE_ENTRIES));
  EXPECT_TRUE(NT_ERROR(STATUS_QUOTA_EXCEEDED));
  EXPECT_EQ(static_cast<uint32_t>(STATUS_DISK_FULL), 0xC000007Fu);
  EXPECT_STREQ(NtStatusName(STATUS_DISK_FULL), "STATUS_DISK_FULL");
  EXPECT_STREQ(NtStatusName(static_cast<NTSTATUS>(0xC0FFEE01u)), "STATUS_0xC0FFEE01");
}

TEST(Machine, RootFollowsSetterAndReachesChildren) {
  // The root is stored with its ".." resolved and exported to the environment, where child
  // processes inherit it.
  GvSetMachineRoot("/tmp/some/../machine");
  EXPECT_EQ(GvMachineRoot(), "/tmp/machine");
  EXPECT_EQ(GvMachinePath("run/pipe"), "/tmp/machine/run/pipe");
  EXPECT_STREQ(std::getenv("GRAVONEL_MACHINE"), "/tmp/machine");
}

TEST(Clock, PinnedAndReleased) {
  GvSetClock(GvTime(std::chrono::seconds(1000000000)));
  EXPECT_EQ(GvNowSeconds(), 1000000000);
  GvSetClock(std::nullopt);
  EXPECT_GT(GvNowSeconds(), 1700000000);
}

// A program without the test builds' seam reads no clock from its
// environment: the child, a fresh run of this program, keeps the real time.
TEST(ClockDeathTest, AProgramWithoutTheTestSeamTakesNoClockFromItsEnvironment) {
  // The threadsafe style runs the program afresh, so the child starts with the variable already
  // set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("GRAVONEL_CLOCK", "1000", 1);
  EXPECT_EXIT(std::_Exit(GvNowSeconds() > 1700000000 ? 0 : 1), testing::ExitedWithCode(0), "");
  unsetenv("GRAVONEL_CLOCK");
}
