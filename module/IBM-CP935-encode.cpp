// Code page 935 as the target of the encode direction: the encode index and
// the descriptor.
#include "IBM-CP935-encode.h"

static_assert(rows_fit<cp935_encode_index_t>(page_rows::encode),
              "every row must be representable in the direct index");
constinit const cp935_encode_index_t cp935_encode_index =
    index_rows<cp935_encode_index_t>(page_rows::encode);

extern "C" constinit const encoding_desc cp935_encode_desc = cp935_desc_with(ucs4_to_cp935_inc);
