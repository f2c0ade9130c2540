/*
 * Hands the process arguments to Create with a callback that calls Run, and logs any error that
 * comes back. The exit status is ExitCode() either way, so a logged error alone does not change
 * it.
 */
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/run.h"
#include "log/log.h"

#ifdef TARVEX_TEST_TIME_SCALE
#include "app/scaled_clock.h"
#include "app/test_faults.h"
#endif

int main(int argc, char** argv) {
#ifdef TARVEX_TEST_TIME_SCALE
  tarvex::app::InstallTestTimeScale();
  tarvex::app::InstallTestFaults();
#endif
  std::vector<std::string> args(argv, argv + argc);
  tarvex::Error err = tarvex::app::Create(
      [&](const std::vector<std::string>&) { return tarvex::app::Run(args); }, args);
  if (err) tarvex::log::Get().Error("main", "", "Unable to process Request %+v", err);
  return tarvex::app::ExitCode();
}
