// Test entry shared by every test executable: fixes the local time zone so
// that tests of local-time behaviour give the same results on every machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  // A POSIX TZ rule needs no time-zone database: eight hours east of UTC,
  // no daylight saving time.
  setenv("TZ", "CST-8", 1);
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
