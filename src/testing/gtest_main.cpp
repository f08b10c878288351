// Test entry shared by every test executable: fixes the local time zone so
// that tests of local-time behaviour give the same results on every machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/testing.h"

int main(int argc, char** argv) {
  // A POSIX TZ rule needs no time-zone database: eight hours east of UTC,
  // no daylight saving time.
  setenv("TZ", "CST-8", 1);
  tzset();
  // The first process of a run names it; death-test children inherit the
  // name, and the first process removes their temporary folders at the end
  // (a child that dies never runs its destructors).
  const bool first = std::getenv("KEEL_TEST_RUN") == nullptr;
  if (first) setenv("KEEL_TEST_RUN", std::to_string(getpid()).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (first) keel::testing::RemoveTempDirsOfThisRun();
  return status;
}
