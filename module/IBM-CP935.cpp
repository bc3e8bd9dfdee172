// Code page 935: mapping tables, EBCDIC constants and the descriptor.
#include "IBM-CP935.h"

#include <array>

using namespace ebcdic;
const uint32_t EBCDIC_NON_ID_CHARS[1] = {QUESTION};
const uint32_t EBCDIC_NON_ID_REPLACE_PREFIX[4] = {LETTER_N, LETTER_I, HYPHEN, HYPHEN};
const uint32_t EBCDIC_ILLEGAL_ID_REPLACE_PREFIX[4] = {LETTER_I, LETTER_L, HYPHEN, HYPHEN};

extern "C" {

constexpr code_pair cp935_ucs2_tab[CP935_UCS2_ROWS] = {
#include "cp935_ucs2_tab.inc"
};

const code_pair ucs2_cp935_tab[1] = {{0x0000, 0x00}};

}  // extern "C"

// Direct index of cp935_ucs2_tab by inc (0x0000-0xFFFF), built from the
// table at compile time: one load per character instead of a search.
namespace {
constexpr std::array<uint16_t, ES1301_INDEX_SIZE> build_index() {
    std::array<uint16_t, ES1301_INDEX_SIZE> index{};
    for (auto& v : index) v = ES1301_NO_ROW;
    for (const code_pair& row : cp935_ucs2_tab) index[row.key] = static_cast<uint16_t>(row.value);
    return index;
}
constexpr bool rows_fit_index() {
    for (const code_pair& row : cp935_ucs2_tab)
        if (row.key >= ES1301_INDEX_SIZE || row.value >= ES1301_NO_ROW) return false;
    return true;
}
static_assert(rows_fit_index(), "every row must be representable in the direct index");
constexpr std::array<uint16_t, ES1301_INDEX_SIZE> cp935_index = build_index();
}  // namespace

extern "C" {

const uint16_t* const _lookup_index = cp935_index.data();

const lookup_table _lookup_tables[2] = {
    {cp935_ucs2_tab, CP935_UCS2_ROWS},
    {ucs2_cp935_tab, 1},
};

constinit const encoding_desc cp935_desc = cp935_desc_with(ucs4_to_es1301_inc);

}  // extern "C"
