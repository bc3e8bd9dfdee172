// Code page 935: the exported tables, the decode index, EBCDIC constants and
// the descriptor.
#include "IBM-CP935.h"

using namespace ebcdic;
const uint32_t EBCDIC_NON_ID_CHARS[1] = {QUESTION};
// cp935_desc_with records these lengths with sizeof, so in bytes: 16 for the four values here, 4
// for the single one above.
const uint32_t EBCDIC_NON_ID_REPLACE_PREFIX[4] = {LETTER_N, LETTER_I, HYPHEN, HYPHEN};
const uint32_t EBCDIC_ILLEGAL_ID_REPLACE_PREFIX[4] = {LETTER_I, LETTER_L, HYPHEN, HYPHEN};

static_assert(rows_fit<cp935_decode_index_t>(page_rows::decode),
              "every row must be representable in the direct index");
constinit const cp935_decode_index_t cp935_decode_index =
    index_rows<cp935_decode_index_t>(page_rows::decode);

extern "C" {

// Copied from the same rows that fill cp935_decode_index, so the exported table and the lookup
// agree.
constinit const std::array<code_pair, CP935_UCS2_ROWS> cp935_ucs2_tab = page_rows::decode;

const code_pair ucs2_cp935_tab[1] = {{0x0000, 0x00}};

constinit const encoding_desc cp935_desc = cp935_desc_with(cp935_ucs4_to_inc_one_row);

}  // extern "C"

int cp935_ucs4_to_inc_one_row(uint32_t* inc_out, const uint32_t* ucs4, int32_t /*ucs4_len*/) {
    uint32_t v;
    // U+0000 matches the single row and gives inc 0; U+0041 finds nothing, returns 0 and leaves
    // inc_out unwritten.
    if (!es1301_table_search({ucs2_cp935_tab, 1}, ucs4[0], &v)) return 0;
    *inc_out = v;
    return VALUE_BYTES;
}
