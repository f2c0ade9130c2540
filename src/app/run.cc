#include "app/run.h"

namespace tarvex::app {

namespace {
int exitCode = 0;
}  // namespace

tarvex::Error Run(const std::vector<std::string>&) {
  // The installation run is wired in with the package run; until then a run changes nothing.
  return tarvex::Error();
}

int ExitCode() { return exitCode; }

}  // namespace tarvex::app
