// libFuzzer target: rel::check_reverse_roundtrip (tests/support/rel_reverse.h) on every
// input; a broken rule aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "rel_reverse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fault = rel::check_reverse_roundtrip(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_reverse_roundtrip: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
