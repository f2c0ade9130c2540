// Stands for the program ending a process it descends from, the way the service operator's last
// resort ends the agent core that started it: kills the process named by the first argument with
// everything it started, then writes "survived" and a line break (to its standard output, or
// appended to the file of its second argument) and ends with 0.

#include <cstdio>
#include <fstream>

#include "control/process_control.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tarvex::control::KillProcessByName(argv[1]);
  if (argc > 2) {
    std::ofstream(argv[2], std::ios::binary | std::ios::app) << "survived\n";
  } else {
    std::puts("survived");
  }
  return 0;
}
