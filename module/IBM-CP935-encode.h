// Code page 935 as the target of the encode direction (UTF-8 -> code page
// 935): the UCS-4 -> inc mapping of the encode rows, and the descriptor that
// writes with it.
#pragma once

#include "IBM-CP935.h"
#include "IBM-ES1301.h"

// UCS-4 value (up to U+FFFF) -> inc of the encode rows.
using cp935_encode_index_t = code_page_index<uint16_t, 0x10000>;
ICV_HIDDEN extern const cp935_encode_index_t cp935_encode_index;

inline bool cp935_lookup_inc(uint32_t ucs4, uint32_t* inc) {
    return cp935_encode_index.lookup(ucs4, inc);
}

// The from_ucs4 operation of cp935_encode_desc: 4 and the inc of the first
// value, or 0 (non-identical) when code page 935 has no code for it.
inline int ucs4_to_cp935_inc(uint32_t* inc_out, const uint32_t* ucs4, int32_t /*ucs4_len*/) {
    uint32_t v;
    if (!cp935_lookup_inc(ucs4[0], &v)) return 0;
    *inc_out = v;
    return 4;
}

// cp935_desc with the encode mapping: the target of the UTF-8 to code page
// 935 module. Not exported.
extern "C" ICV_HIDDEN const encoding_desc cp935_encode_desc;

// The operations a direct-call conversion loop takes for code page 935 as the
// target: the scheme's writer and this code page's mapping.
struct cp935_target : es1301_target {
    static constexpr auto from_ucs4 = ucs4_to_cp935_inc;
};
