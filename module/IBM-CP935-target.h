// Code page 935 as a target: the UCS-4 -> inc mapping of the UTF-8 to code
// page 935 direction, and the descriptor that writes with it.
#pragma once

#include "IBM-CP935.h"
#include "IBM-ES1301.h"

// Rows of ucs_cp935_tab: the rows of cp935_ucs2_tab turned round, less the
// two shift rows (U+000E and U+000F have no code that writes them).
constexpr int32_t CP935_REVERSE_ROWS = CP935_UCS2_ROWS - 2;

// UCS-4 value -> inc, sorted by UCS-4 value (module/ucs_cp935_tab.inc).
ICV_HIDDEN extern const code_pair ucs_cp935_tab[CP935_REVERSE_ROWS];

// Direct index of ucs_cp935_tab by UCS-4 value (every row's value is at most
// U+FFFF): CP935_NO_CODE where the table has no row.
constexpr uint32_t CP935_REVERSE_INDEX_SIZE = 0x10000;
constexpr uint16_t CP935_NO_CODE = 0xFFFF;
ICV_HIDDEN extern const uint16_t* const cp935_reverse_index;

inline bool cp935_lookup_inc(uint32_t ucs4, uint32_t* inc) {
    if (ucs4 >= CP935_REVERSE_INDEX_SIZE) return false;
    const uint16_t v = cp935_reverse_index[ucs4];
    if (v == CP935_NO_CODE) return false;
    *inc = v;
    return true;
}

// The from_ucs4 operation of cp935_target_desc: 4 and the inc of the first
// value, or 0 (non-identical) when code page 935 has no code for it.
inline int ucs4_to_cp935_inc(uint32_t* inc_out, const uint32_t* ucs4, int32_t /*ucs4_len*/) {
    uint32_t v;
    if (!cp935_lookup_inc(ucs4[0], &v)) return 0;
    *inc_out = v;
    return 4;
}

// cp935_desc with the full reverse mapping: the target of the UTF-8 to code
// page 935 module. Not exported.
extern "C" ICV_HIDDEN const encoding_desc cp935_target_desc;

// The operations a direct-call conversion loop takes for code page 935 as the
// target: the scheme's writer and this code page's mapping.
struct cp935_target : es1301_target {
    static constexpr auto from_ucs4 = ucs4_to_cp935_inc;
};
