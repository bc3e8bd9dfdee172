// libFuzzer target: rel::check_convert (tests/support/rel_driver.h) on every
// input; a broken rule aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "rel_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fault = rel::check_convert(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_convert: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
