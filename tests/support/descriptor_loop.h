// The one place where the tests make the engine convert the module's pairings
// through its descriptor-driven loop instead of the direct-call loops bound
// to them. Header-only: the fuzz targets use it too.
//
// The engine finds a pairing's direct-call loop by the converter's two
// descriptors (cp935_desc and utf8_desc, utf8_desc and cp935_encode_desc),
// so a converter with a copy of the code page 935 descriptor (same
// operations, another address) takes the descriptor loop.
#pragma once

#include <cstddef>

#include "IBM-CP935-encode.h"
#include "IBM-CP935.h"
#include "encoding_common.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"

namespace descriptor_loop {

// Copies of the code page 935 descriptors that no direct-call loop is bound to.
inline const encoding_desc* cp935_copy() {
    static const encoding_desc copy = cp935_desc;
    return &copy;
}
inline const encoding_desc* cp935_target_copy() {
    static const encoding_desc copy = cp935_encode_desc;
    return &copy;
}

// The descriptors to pair so that the descriptor loop converts: the copies
// for the code page 935 ones, any other descriptor as it is.
inline const encoding_desc* source(const encoding_desc* from) {
    return from == &cp935_desc ? cp935_copy() : from;
}
inline const encoding_desc* target(const encoding_desc* to) {
    return to == &cp935_encode_desc ? cp935_target_copy() : to;
}

// Moves an open converter of the module (or the open's failure value, left
// as it is) onto the descriptor loop.
inline conv_state* rebind(conv_state* st) {
    if (st != reinterpret_cast<conv_state*>(-1)) {
        st->from_enc = source(st->from_enc);
        st->to_enc = target(st->to_enc);
    }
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
inline bool bound(const conv_state* st) { return generic_direct_pairing(st) == nullptr; }

}  // namespace descriptor_loop
