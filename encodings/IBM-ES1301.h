// IBM encoding scheme ES1301 (EBCDIC single/double byte, SO/SI shifted):
// the reading and writing side shared by every code page of the scheme.
#pragma once

#include "encoding_common.h"

// Shift bytes and reading states.
constexpr unsigned char ES1301_SO = 0x0E;
constexpr unsigned char ES1301_SI = 0x0F;
enum : uint32_t { C0 = 0, C1 = 1, C2 = 2 };

ICV_HIDDEN int init_es1301_udata(void** slot);
ICV_HIDDEN void save_es1301_udata(void* block);
ICV_HIDDEN void restore_es1301_udata(void* block);
ICV_HIDDEN size_t read_es1301_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                   uint32_t* inc_out);
ICV_HIDDEN int output_es1301_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);
ICV_HIDDEN int reset_es1301_shift_state(conv_state* st, unsigned char* dst, size_t room);
ICV_HIDDEN int ebcdic_hex_to_int(uint32_t inc);

// Lookups through the code page's tables (_lookup_tables, defined by the
// code page unit): entry 0 inc -> UCS-4, entry 1 UCS-4 -> inc.
extern "C" ICV_HIDDEN const lookup_table _lookup_tables[2];
// Direct index of entry 0 by inc, derived from it by the code page unit:
// ES1301_NO_ROW where the table has no row.
constexpr uint32_t ES1301_INDEX_SIZE = 0x10000;
constexpr uint16_t ES1301_NO_ROW = 0xFFFF;
extern "C" ICV_HIDDEN const uint16_t* const _lookup_index;

inline bool es1301_lookup_ucs4(uint32_t inc, uint32_t* ucs4) {
    if (inc >= ES1301_INDEX_SIZE) return false;
    const uint16_t v = _lookup_index[inc];
    if (v == ES1301_NO_ROW) return false;
    *ucs4 = v;
    return true;
}

ICV_HIDDEN int es1301_inc_to_ucs4(uint32_t* ucs4_out, int32_t* ucs4_len_out, uint32_t inc);
ICV_HIDDEN int ucs4_to_es1301_inc(uint32_t* inc_out, const uint32_t* ucs4, int32_t ucs4_len);

// Binary search of one table; true and *value on a hit.
ICV_HIDDEN bool es1301_table_search(const lookup_table& tab, uint32_t key, uint32_t* value);
