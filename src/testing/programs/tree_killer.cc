// Stands for the program ending a process it descends from, the way the service operator's last
// resort ends the agent core that started it: kills the process named by the first argument with
// everything it started, then writes "survived" to its standard output and ends with 0.

#include <cstdio>

#include "control/process_control.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tarvex::control::KillProcessByName(argv[1]);
  std::puts("survived");
  return 0;
}
