// Code page 935 as a target: the reverse table, its index and the descriptor.
#include "IBM-CP935-target.h"

#include <array>

#include "IBM-ES1301.h"

constexpr code_pair ucs_cp935_tab[CP935_REVERSE_ROWS] = {
#include "ucs_cp935_tab.inc"
};

namespace {
// A key past the end would make build_index write outside its array, and a value of 0xFFFF would
// read back as no code, so either one stops the build.
constexpr bool rows_fit_index() {
    for (const code_pair& row : ucs_cp935_tab)
        if (row.key >= CP935_REVERSE_INDEX_SIZE || row.value >= CP935_NO_CODE) return false;
    return true;
}
static_assert(rows_fit_index(), "every row must be representable in the direct index");

constexpr std::array<uint16_t, CP935_REVERSE_INDEX_SIZE> build_index() {
    std::array<uint16_t, CP935_REVERSE_INDEX_SIZE> index{};
    // Zero cannot mark a gap, because cp935_lookup_inc treats it as a valid inc: without this
    // fill, a value with no row would map to inc 0.
    for (auto& v : index) v = CP935_NO_CODE;
    for (const code_pair& row : ucs_cp935_tab) index[row.key] = static_cast<uint16_t>(row.value);
    return index;
}
constexpr std::array<uint16_t, CP935_REVERSE_INDEX_SIZE> reverse_index = build_index();
}  // namespace

const uint16_t* const cp935_reverse_index = reverse_index.data();

extern "C" constinit const encoding_desc cp935_target_desc = cp935_desc_with(ucs4_to_cp935_inc);
