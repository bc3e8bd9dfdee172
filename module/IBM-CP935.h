// Code page 935 (CCSID 935): the ES1301 scheme with its own rows
// (cp935_rows.h), decoded through a direct index.
#pragma once

#include "IBM-ES1301.h"
#include "code_page_table.h"
#include "page_rows.h"
#include "encoding_common.h"

constexpr int32_t CP935_UCS2_ROWS = page_rows::DECODE_ROWS;

ICV_HIDDEN extern const uint32_t EBCDIC_NON_ID_CHARS[1];
ICV_HIDDEN extern const uint32_t EBCDIC_NON_ID_REPLACE_PREFIX[4];
ICV_HIDDEN extern const uint32_t EBCDIC_ILLEGAL_ID_REPLACE_PREFIX[4];

// inc (0x0000-0xFFFF) -> UCS-4 value of the decode rows.
using cp935_decode_index_t = code_page_index<uint16_t, 0x10000>;
ICV_HIDDEN extern const cp935_decode_index_t cp935_decode_index;

// inc -> UCS-4 (descriptor slot and direct calls).
ICV_ALWAYS_INLINE int cp935_inc_to_ucs4(uint32_t* ucs4_out, int32_t* ucs4_len_out, uint32_t inc) {
    uint32_t v;
    if (!cp935_decode_index.lookup(inc, &v)) return 0;
    *ucs4_out = v;
    *ucs4_len_out = VALUE_BYTES;
    return VALUE_BYTES;
}

// UCS-4 -> inc of the exported descriptor: only through the one row of
// ucs2_cp935_tab (U+0000). The full encode mapping is IBM-CP935-encode.h.
ICV_HIDDEN int cp935_ucs4_to_inc_one_row(uint32_t* inc_out, const uint32_t* ucs4, int32_t ucs4_len);

// The descriptor of code page 935 in the ES1301 scheme, with the given
// UCS-4 -> inc mapping: the exported cp935_desc has the one-row one, the
// target of the UTF-8 to code page 935 module the encode rows.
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
        cp935_inc_to_ucs4,
        from_ucs4,
    };
}

// The operations a direct-call conversion loop takes for code page 935 as
// the source: the scheme's reader and this code page's mapping.
struct cp935_source : es1301_source {
    static constexpr auto to_ucs4 = cp935_inc_to_ucs4;
};

// Exported data of the module: the code page's descriptor and tables (the
// UTF-8 descriptor is declared with its encoding, UTF-8.h).
extern "C" {
ICV_EXPORT extern const encoding_desc cp935_desc;
ICV_EXPORT extern const std::array<code_pair, CP935_UCS2_ROWS> cp935_ucs2_tab;
ICV_EXPORT extern const code_pair ucs2_cp935_tab[1];
}
