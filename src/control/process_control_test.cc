/*
 * Checks the parts that need no real processes: the legacy folder derived from an installation
 * path, and the retry waits together with their printed form. The path is supplied through the
 * seam, and the waits are only computed, so nothing here sleeps.
 */
#include "control/process_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "control/backoff.h"

namespace tarvex::control {
namespace {

TEST(KorvadTest, DirLocationUpperCasesAndDropsTheBackslashAfterTheFolder) {
  // Nothing of the legacy agent exists on this system.
  EXPECT_EQ(GetKORVADInstallationPath(), "");
  struct Case {
    std::string path, location;
  } cases[] = {
      {"C:\\Program Files\\KORVAD\\", "C:\\PROGRAM FILES\\KORVAD"},
      {"", ""},
      {"C:\\korvad\\bin", "C:\\KORVADBIN"},
      // Replacements do not overlap: the second folder lost its leading backslash to the first.
      {"C:\\KORVAD\\KORVAD\\x", "C:\\KORVADKORVAD\\X"},
      {"D:\\Apps\\KorvadX\\", "D:\\APPS\\KORVADX\\"},
  };
  for (const Case& c : cases) {
    // Must stay in scope across the call below, which reads the path through the seam; each case
    // installs its own.
    decltype(GetKORVADInstallationPath)::Override path(GetKORVADInstallationPath,
                                                       [&] { return c.path; });
    EXPECT_EQ(KORVADDirLocation(), c.location) << c.path;
  }
}

TEST(BackoffTest, NineAttemptsWaitAsScheduled) {
  using std::chrono::seconds;
  RetryBackoff backoff = NewRetryBackoff();
  std::vector<std::string> printed;
  printed.reserve(9);
  // Printing each wait covers both functions at once: the fifth is 81 s, shown as "1m21s".
  for (int i = 0; i < 9; ++i) printed.push_back(FormatDelay(backoff.NextDelay()));
  EXPECT_EQ(printed, (std::vector<std::string>{"1s", "3s", "9s", "27s", "1m21s", "4m3s", "12m9s",
                                               "15m0s", "15m0s"}));
  EXPECT_EQ(NewRetryBackoff().NextDelay(), seconds(1));  // a fresh one starts over
  EXPECT_EQ(FormatDelay(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDelay(std::chrono::milliseconds(20100)), "20.1s");
  // Once hours are shown, zero minutes and seconds are printed too.
  EXPECT_EQ(FormatDelay(std::chrono::hours(2)), "2h0m0s");
}

}  // namespace
}  // namespace tarvex::control
