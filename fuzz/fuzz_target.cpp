// The libFuzzer entry point of every fuzz target: runs one check of
// tests/support/rel_driver.h, rel_encode.h, runs_driver.h,
// split_driver.h, stream_driver.h or blocks_driver.h on each input and aborts with the description
// of the rule it broke. fuzz/CMakeLists.txt builds it once per target, naming the target
// (CP935_FUZZ_TARGET) and its check (CP935_FUZZ_CHECK).
#include <cstdio>
#include <cstdlib>

#include "blocks_driver.h"
#include "rel_driver.h"
#include "rel_encode.h"
#include "runs_driver.h"
#include "split_driver.h"
#include "stream_driver.h"

#if !defined(CP935_FUZZ_TARGET) || !defined(CP935_FUZZ_CHECK)
#error "CP935_FUZZ_TARGET and CP935_FUZZ_CHECK name the target and its rel:: check"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fault = rel::CP935_FUZZ_CHECK(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s: %s\n", CP935_FUZZ_TARGET, fault.c_str());
        std::abort();
    }
    return 0;
}
