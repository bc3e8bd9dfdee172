// libFuzzer target: runs_check::check (tests/support/runs_driver.h), the run
// kernels against the per-character loop; a difference aborts.
#include <cstdio>
#include <cstdlib>

#include "runs_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fault = runs_check::check(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_runs: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
