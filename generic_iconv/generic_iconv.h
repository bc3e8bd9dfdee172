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

// Derives conv_state::engine_modes from the behaviour word and the record's
// settings; the conversion call does it first, every time.
inline void generic_derive_modes(conv_state* st) {
    const uint32_t b = st->behavior;
    const bool hex = (b & (BHV_ILLEGAL_HEX | BHV_NON_ID_HEX)) != 0;
    const bool restoring = (b & (BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE)) != 0;
    // Whole runs only where nothing could tell them from the per-character
    // loop: whole-buffer mode ends at a NUL, the hex forms and restoration
    // look at every character, and wide characters, a direct converter or
    // composition change what a character is.
    const bool runs = !hex && !restoring && !st->via_iconvstr && !st->from_wchar && !st->to_wchar &&
                      !st->direct_conv && !st->compose_tab;
    st->engine_modes = (restoring ? ENGINE_RESTORING : 0u) | (hex ? ENGINE_RAW_BYTES : 0u) |
                       (runs ? ENGINE_RUNS : 0u);
}

// Internal: _generic_iconv_open with the transliteration library looked for
// at translit_path instead of the built-in path (null: no library at all).
ICV_HIDDEN int generic_iconv_open_with(conv_state* st, const char* translit_path);

// Internal: the flush-and-reset call (no input).
ICV_HIDDEN size_t generic_iconv_reset(conv_state* st, char** outbuf, size_t* outbytesleft);

// A pairing of two encodings with its conversion loop that calls their
// operations directly instead of through the descriptors (built by
// gi::direct_pairing or gi::runs_pairing, generic_loop.h). The record has no room for it: a
// module's glue registers its pairing with the engine when it opens a
// converter, and the conversion call finds it by the record's two
// descriptors. It takes the loop when gi::direct_loop_serves allows it,
// else the descriptor loop, with the same results to the byte.
struct generic_pairing {
    const encoding_desc* from;
    const encoding_desc* to;
    size_t (*convert)(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                      size_t* outbytesleft);
};

// Makes a pairing known to this module's engine, once; later calls with the
// same pairing change nothing. Safe from any thread, allocates nothing. The
// engine keeps a few (a module has one); beyond them a pairing stays on the
// descriptor loop.
ICV_HIDDEN void generic_register_pairing(const generic_pairing* pairing);

// The registered pairing whose direct-call loop converts st, or null.
ICV_HIDDEN const generic_pairing* generic_direct_pairing(const conv_state* st);
