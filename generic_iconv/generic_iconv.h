// The generic conversion engine: pairs two encoding descriptors and carries
// every character through UCS-4 (read, map, stage, write all or nothing).
#pragma once

#include "encoding_common.h"

extern "C" {
// Creates both private state blocks and binds the transliteration library.
// 1 on success, 0 on failure (errno as init_udata left it); releases nothing.
ICV_EXPORT int _generic_iconv_open(conv_state* st);
// Releases the private state blocks and the transliteration library, not st.
ICV_EXPORT void _generic_iconv_close(conv_state* st);
// The iconv conversion call; with no input it flushes and resets.
ICV_EXPORT size_t _generic_iconv(conv_state* st, const char** inbuf, size_t* inbytesleft,
                                 char** outbuf, size_t* outbytesleft);
}

// Internal: _generic_iconv_open with the transliteration library looked for
// at translit_path instead of the built-in path (null: no library at all).
ICV_HIDDEN int generic_iconv_open_with(conv_state* st, const char* translit_path);

// Internal: the flush-and-reset call (no input).
ICV_HIDDEN size_t generic_iconv_reset(conv_state* st, char** outbuf, size_t* outbytesleft);

// A conversion loop instantiated for one pairing of descriptors with their
// operations called directly instead of through the descriptors. The engine
// uses it for converters of exactly that pairing that read and write plain
// characters (no wide characters, direct converter or composition table);
// its results are those of the generic loop, to the byte.
struct generic_fast_pairing {
    const encoding_desc* from;
    const encoding_desc* to;
    size_t (*convert)(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                      size_t* outbytesleft);
};
// Defined by the module glue, which knows its pairing.
ICV_HIDDEN extern const generic_fast_pairing generic_fast_pairings[];
ICV_HIDDEN extern const size_t generic_fast_pairing_count;
