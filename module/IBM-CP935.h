// Code page 935 (CCSID 935): the ES1301 scheme with its own tables.
#pragma once

#include "IBM-ES1301.h"
#include "encoding_common.h"

constexpr int32_t CP935_UCS2_ROWS = 9521;

ICV_HIDDEN extern const uint32_t EBCDIC_NON_ID_CHARS[1];
ICV_HIDDEN extern const uint32_t EBCDIC_NON_ID_REPLACE_PREFIX[4];
ICV_HIDDEN extern const uint32_t EBCDIC_ILLEGAL_ID_REPLACE_PREFIX[4];

// The descriptor of code page 935 in the ES1301 scheme, with the given
// UCS-4 -> inc mapping: the exported cp935_desc has the scheme's own, the
// target of the UTF-8 to code page 935 module the code page's reverse table.
constexpr encoding_desc cp935_desc_with(int (*from_ucs4)(uint32_t*, const uint32_t*, int32_t)) {
    return {
        EBCDIC_NON_ID_CHARS,
        sizeof(EBCDIC_NON_ID_CHARS),
        EBCDIC_NON_ID_REPLACE_PREFIX,
        sizeof(EBCDIC_NON_ID_REPLACE_PREFIX),
        EBCDIC_ILLEGAL_ID_REPLACE_PREFIX,
        sizeof(EBCDIC_ILLEGAL_ID_REPLACE_PREFIX),
        ebcdic_hex_to_int,
        init_es1301_udata,
        save_es1301_udata,
        restore_es1301_udata,
        read_es1301_char,
        nullptr,
        output_es1301_char,
        nullptr,
        reset_es1301_shift_state,
        es1301_inc_to_ucs4,
        from_ucs4,
    };
}

// Exported data of the module: the code page's descriptor and tables (the
// UTF-8 descriptor is declared with its encoding, UTF-8.h).
extern "C" {
ICV_EXPORT extern const encoding_desc cp935_desc;
ICV_EXPORT extern const code_pair cp935_ucs2_tab[CP935_UCS2_ROWS];
ICV_EXPORT extern const code_pair ucs2_cp935_tab[1];
}
