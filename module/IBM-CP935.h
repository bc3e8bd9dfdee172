// Code page 935 (CCSID 935): the ES1301 scheme with its own tables.
#pragma once

#include "encoding_common.h"

constexpr int32_t CP935_UCS2_ROWS = 9521;

ICV_HIDDEN extern const uint32_t EBCDIC_NON_ID_CHARS[1];
ICV_HIDDEN extern const uint32_t EBCDIC_NON_ID_REPLACE_PREFIX[4];
ICV_HIDDEN extern const uint32_t EBCDIC_ILLEGAL_ID_REPLACE_PREFIX[4];

// Exported data of the module: the code page's descriptor and tables (the
// UTF-8 descriptor is declared with its encoding, UTF-8.h).
extern "C" {
ICV_EXPORT extern const encoding_desc cp935_desc;
ICV_EXPORT extern const code_pair cp935_ucs2_tab[CP935_UCS2_ROWS];
ICV_EXPORT extern const code_pair ucs2_cp935_tab[1];
}
