// The run kernel this build asks for: RUNS_AUTO (the fastest the CPU has)
// unless the build defines CP935_RUNS_PATH, as the benchmark's variants do.
#include "cp935_utf8_runs.h"

#ifndef CP935_RUNS_PATH
#define CP935_RUNS_PATH RUNS_AUTO
#endif

const int cp935_runs_build_path = CP935_RUNS_PATH;
