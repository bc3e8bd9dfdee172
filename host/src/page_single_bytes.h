// The single-byte set of each page the modules convert (host/src/cpN_single_bytes.h,
// generated): the splitter's "SI y" rule takes y from the set of the
// module's page.
#pragma once

#include "cp1364_single_bytes.h"
#include "cp1371_single_bytes.h"
#include "cp1388_single_bytes.h"
#include "cp930_single_bytes.h"
#include "cp933_single_bytes.h"
#include "cp935_single_bytes.h"
#include "cp937_single_bytes.h"
#include "cp939_single_bytes.h"

#include <cstdint>

namespace icvhost {

// No single-byte code: a page without a set gets no cut after a shift byte
// (sound, only less parallel) rather than another page's.
inline constexpr uint64_t no_single_bytes[4] = {0, 0, 0, 0};

// The 256-bit set of page's single-byte codes with a row.
inline const uint64_t* page_single_bytes(int page) {
    switch (page) {
        case 1364: return cp1364_single_bytes;
        case 1371: return cp1371_single_bytes;
        case 1388: return cp1388_single_bytes;
        case 930: return cp930_single_bytes;
        case 933: return cp933_single_bytes;
        case 937: return cp937_single_bytes;
        case 935: return cp935_single_bytes;
        case 939: return cp939_single_bytes;
        default: return no_single_bytes;
    }
}

inline bool single_byte_has_row(const uint64_t* set, unsigned char b) {
    return set[b >> 6] >> (b & 63) & 1;
}

}  // namespace icvhost
