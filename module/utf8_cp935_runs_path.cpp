// The run kernel this build asks for in the UTF-8 to code page 935
// direction: RUNS_AUTO (the fastest the CPU has) unless the build defines
// CP935_RUNS_PATH, as the benchmark's variants do.
#include "utf8_cp935_runs.h"

#ifndef CP935_RUNS_PATH
#define CP935_RUNS_PATH RUNS_AUTO
#endif

const int utf8_cp935_runs_build_path = CP935_RUNS_PATH;
