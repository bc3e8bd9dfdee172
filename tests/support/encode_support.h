// Helpers for the tests of the UTF-8 to code page 935 module: the built
// module (and the first module, for round trips) loaded through the host
// library, and one call plus the flush through either loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "icvhost/host.h"

namespace encode_test {

// UTF-8%IBM-CP935.so (CP935_ENCODE_MODULE_PATH), loaded once.
std::shared_ptr<const icvhost::Module> module();

// What one call with input and the flush after it did.
struct Run {
    std::string out;  // bytes written by the call
    size_t ret = 0;
    int err = 0;  // errno of the call, 0 on success
    size_t consumed = 0;
    std::string tail;  // bytes written by the flush
    int flush_err = 0;
};

// Which loop converts: the module's own pairing (the direct-call loop,
// through the loaded module) or the descriptor loop (utf8_desc and
// cp935_encode_desc paired by hand in the statically linked engine).
enum class Loop { module, descriptors };
const char* name_of(Loop loop);

// One call with `room` bytes of output, then a flush with 16 bytes; the
// converter is opened with `flags` (_icv_open_attr, or _icv_open when < 0).
// translit_path: the transliteration library of a descriptor-loop converter.
Run run(Loop loop, int flags, std::string_view in, size_t room = 256,
        const char* translit_path = nullptr);

// The whole input through a loaded module in one call and the flush; the
// call must succeed (failures are reported by the returned `err`).
Run convert_all(const std::shared_ptr<const icvhost::Module>& m, std::string_view in, int flags);

}  // namespace encode_test
