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

// A pairing of two encodings with its conversion loop that calls their
// operations directly instead of through the descriptors (built by
// gi::direct_pairing, generic_loop.h). A module's glue hands its pairing to
// the converter (conv_state::pairing); the conversion call takes the loop
// when gi::direct_loop_serves allows it, else the descriptor loop, with the
// same results to the byte.
struct generic_pairing {
    const encoding_desc* from;
    const encoding_desc* to;
    size_t (*convert)(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                      size_t* outbytesleft);
};
