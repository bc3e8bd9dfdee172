// The run kernel this build asks for, in both directions: RUNS_AUTO (the
// fastest the CPU has) unless the build defines CP935_RUNS_PATH, as the
// benchmark's variants do.
#include "runs.h"

#ifndef CP935_RUNS_PATH
#define CP935_RUNS_PATH RUNS_AUTO
#endif

const int runs_build_path = CP935_RUNS_PATH;
