#pragma once

namespace tarvex::app {

// Test builds of the program only: when TARVEX_TEST_TIME_SCALE holds a positive factor, every
// wait through the clock seam lasts that factor of its length (0.01 turns the 2 s waits of a run
// into 20 ms), so end-to-end tests run whole installations quickly. The release program never
// contains this.
void InstallTestTimeScale();

}  // namespace tarvex::app
