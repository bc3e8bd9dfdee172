// The one place where the tests make the engine convert the module's pairing
// through its descriptor-driven loop instead of the direct-call loop bound to
// that pairing. Header-only: the fuzz targets use it too.
//
// The engine binds the direct-call loop to the pairing (cp935_desc,
// utf8_desc) itself, so a converter whose source descriptor is a copy of
// cp935_desc (same operations, another address) takes the descriptor loop.
#pragma once

#include <cstddef>

#include "IBM-CP935.h"
#include "encoding_common.h"
#include "iconv_common_impl.h"

namespace descriptor_loop {

// A copy of cp935_desc that no direct-call loop is bound to.
inline const encoding_desc* cp935_copy() {
    static const encoding_desc copy = cp935_desc;
    return &copy;
}

// The descriptor to pair with `to` so that the descriptor loop converts:
// the copy for cp935_desc, any other descriptor as it is.
inline const encoding_desc* source(const encoding_desc* from) {
    return from == &cp935_desc ? cp935_copy() : from;
}

// Moves an open converter of the module (or the open's failure value, left
// as it is) onto the descriptor loop.
inline conv_state* rebind(conv_state* st) {
    if (st != reinterpret_cast<conv_state*>(-1)) st->from_enc = source(st->from_enc);
    return st;
}

// The module's entry points, with converters on the descriptor loop.
inline conv_state* open() { return rebind(_icv_open()); }
inline conv_state* open_attr(int flags, void* reserved) {
    return rebind(_icv_open_attr(flags, reserved));
}
inline size_t iconvstr(const char* input, size_t* input_left, char* output, size_t* output_left,
                       int flags) {
    return icv_iconvstr_with(open_attr, input, input_left, output, output_left, flags);
}

// Whether st converts through the descriptor loop.
inline bool bound(const conv_state* st) { return st->from_enc != &cp935_desc; }

}  // namespace descriptor_loop
