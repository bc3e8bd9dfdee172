// The contract between the generic conversion engine and its encodings.
//
// Everything an encoding unit needs to know about the engine, and everything
// the engine needs to know about an encoding, is in this header: the
// per-converter record, the encoding descriptor with one line per operation,
// and the table types of the mapping lookups. The behaviour bits, the
// control requests and the entry points are the public interface's
// (icv/icv.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "icv/icv.h"

#if defined(__GNUC__)
#define ICV_EXPORT __attribute__((visibility("default")))
#define ICV_HIDDEN __attribute__((visibility("hidden")))
#define ICV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ICV_EXPORT
#define ICV_HIDDEN
#define ICV_ALWAYS_INLINE inline
#endif

// What the engine derives from the behaviour word and the record's settings
// for the places that would otherwise test them per character or per call
// (conv_state::engine_modes): the source reader, the run kernels and the
// choice of loop. Set by the engine at the start of every conversion call
// (generic_derive_modes), so a caller that writes the record's fields itself
// between calls is followed too; never set by callers.
enum : uint32_t {
    ENGINE_RESTORING = 1u << 0,  // "IL--XX" / "NI--XX" in the input are restored
    ENGINE_RAW_BYTES = 1u << 1,  // the source reader keeps each character's raw bytes (hex forms)
    ENGINE_RUNS = 1u << 2,       // whole runs may be converted at once in front of the loop
};

// Reserved intermediate codes.
constexpr uint32_t INC_NUL = 0;
constexpr uint32_t INC_NONE = 0xFFFFFFFFu;          // bytes consumed, no character
constexpr uint32_t INC_COMPOSED_MIN = 0xFFFF0000u;  // composed characters (composition table)

// Byte length of one inc or one UCS-4 value in the runs below.
constexpr int32_t VALUE_BYTES = 4;

struct conv_state;
struct encoding_desc;

// One row of a composition table: seq[0..seq_len) <-> composed.
struct compose_entry {
    uint32_t seq[4];
    uint32_t seq_len;
    uint32_t composed;
};

// The transliteration library's entry point "transliterate": fills at most
// 11 UCS-4 values at result_ucs4, stores their byte length in *result_len and
// returns nonzero, or returns 0 when it has nothing for the character.
typedef int (*translit_fn_t)(uint32_t* result_ucs4, uint32_t* result_len, const uint32_t* char_ucs4,
                             uint32_t char_len);

// Optional direct source-inc -> target-inc converter replacing the UCS-4
// pivot: -1 illegal, 0 non-identical, >0 one target inc stored.
typedef int (*direct_conv_fn_t)(uint32_t* out_inc, uint32_t src_inc);

// The per-converter record; to the host, the opaque converter handle.
// Field order and widths are part of the module's interface.
struct conv_state {
    int32_t _errno;                    // error of the current call (0, E2BIG, EINVAL, EILSEQ)
    uint32_t behavior;                 // BHV_* bits
    uint32_t nonid_count;              // source bytes converted non-identically in this call
    int32_t from_wchar;                // read source with read_wchar
    int32_t to_wchar;                  // write target with output_wchar
    int32_t trivial;                   // answer of CTL_IS_TRIVIAL
    const encoding_desc* from_enc;     // source encoding, not owned
    const encoding_desc* to_enc;       // target encoding, not owned
    int32_t restored;                  // set once a hex escape has been restored
    uint32_t engine_modes;             // engine-private, in the padding after restored: ENGINE_*
    translit_fn_t translit_fn;         // "transliterate" in translit_handle, or null
    direct_conv_fn_t direct_conv;      // optional pivot replacement, or null
    void* from_enc_udata;              // source private state block, owned
    void* to_enc_udata;                // target private state block, owned
    void* translit_handle;             // dlopen handle of the transliteration library, owned
    int32_t via_iconvstr;              // whole-buffer mode
    int32_t compose_mode;              // 0 compose on read, 1 decompose on write, else off
    const compose_entry* compose_tab;  // composition table, not owned
    uint32_t compose_tab_len;
    uint32_t compose_buf[4];  // source incs pending while a composition is matched
    uint32_t compose_len;
    uint32_t restore_buf[6];  // source incs read ahead while a hex escape is matched
    int32_t restore_len;
    unsigned char raw_bytes[20];  // raw source bytes of the current character (hex forms)
    uint32_t raw_len;
    // Nothing more: callers allocate the record themselves, with room for
    // exactly these fields (the layout checks below hold it to that).
};

// An encoding: constants and operations, filled once per encoding.
// Optional operations may be null; the engine tests them before calling.
// Lengths of inc and UCS-4 runs are byte counts, multiples of VALUE_BYTES.
// Operations report errors only by setting st->_errno (never clearing it);
// init_udata alone reports ENOMEM in errno.
struct encoding_desc {
    const uint32_t* non_id_chars;    // replacement character(s), one word each
    uint32_t non_id_chars_len;       // byte length of non_id_chars
    const uint32_t* non_id_prefix;   // "NI--" as four incs of this encoding
    uint32_t non_id_prefix_len;      // 16
    const uint32_t* illegal_prefix;  // "IL--" as four incs of this encoding
    uint32_t illegal_prefix_len;     // 16

    // Required. 0-15 for a hex digit inc ("0"-"9", "A"-"F", "a"-"f"), else -1.
    int (*hex_value)(uint32_t inc);

    // Optional. Allocates the block into *slot if null (malloc), puts it in
    // the initial state; >0 on success, -1 with errno ENOMEM on failure.
    int (*init_udata)(void** slot);
    // Optional. Remember / go back to the remembered private state (one level).
    void (*save_udata)(void* block);
    void (*restore_udata)(void* block);

    // Required. Reads one character (with shift bytes before it) from
    // inbuf[0..inbytesleft); *inc_out is preset to INC_NONE by the engine.
    // Returns bytes consumed; only shift bytes -> their count, INC_NONE left.
    // EILSEQ: returns bytes up to and including the offending byte.
    // EINVAL (input ends inside a character): returns 0.
    size_t (*read_char)(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                        uint32_t* inc_out);
    // Optional. Same contract for 4-byte wide characters.
    size_t (*read_wchar)(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                         uint32_t* inc_out);

    // Required. Writes inc (with any shift bytes) if it fits in room: returns
    // bytes written (>0). Otherwise E2BIG, nothing written, state unchanged,
    // returns 0. <=0 without E2BIG: the inc has no output form.
    int (*output_char)(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);
    // Optional. Same contract for 4-byte wide characters.
    int (*output_wchar)(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);

    // Optional. Writes what returns the output to its initial shift state;
    // returns its byte count, 0 when already there; E2BIG if it does not fit.
    int (*reset_shift_state)(conv_state* st, unsigned char* dst, size_t room);

    // Required. inc -> UCS-4 value(s); >0 on success (4 for one value), <=0
    // when the inc has no UCS-4 counterpart (illegal).
    int (*to_ucs4)(uint32_t* ucs4_out, int32_t* ucs4_len_out, uint32_t inc);
    // Required. UCS-4 value(s) -> incs; returns the byte length written, 0
    // when the encoding has no counterpart (non-identical).
    int (*from_ucs4)(uint32_t* inc_out, const uint32_t* ucs4, int32_t ucs4_len);
};

// One row of a mapping table.
struct code_pair {
    uint32_t key;
    uint32_t value;
};

// A searchable table: rows sorted by key, strictly ascending as unsigned.
struct lookup_table {
    const code_pair* pairs;
    int32_t count;
};

// Layout checks: the record and the descriptor keep their documented order.
static_assert(offsetof(conv_state, _errno) == 0);
static_assert(offsetof(conv_state, behavior) == 4);
static_assert(offsetof(conv_state, nonid_count) == 8);
static_assert(offsetof(conv_state, from_wchar) == 12);
static_assert(offsetof(conv_state, to_wchar) == 16);
static_assert(offsetof(conv_state, trivial) == 20);
static_assert(offsetof(conv_state, from_enc) < offsetof(conv_state, to_enc));
static_assert(offsetof(conv_state, to_enc) < offsetof(conv_state, restored));
static_assert(offsetof(conv_state, restored) < offsetof(conv_state, translit_fn));
// engine_modes takes the padding between restored and the pointer after it:
// every other field keeps its offset, the record its size.
static_assert(offsetof(conv_state, engine_modes) == offsetof(conv_state, restored) + 4 &&
                  offsetof(conv_state, translit_fn) == offsetof(conv_state, restored) + 8 &&
                  alignof(translit_fn_t) == 8,
              "the record has padding after restored only where pointers are 8 bytes");
static_assert(offsetof(conv_state, translit_fn) < offsetof(conv_state, direct_conv));
static_assert(offsetof(conv_state, direct_conv) < offsetof(conv_state, from_enc_udata));
static_assert(offsetof(conv_state, from_enc_udata) < offsetof(conv_state, to_enc_udata));
static_assert(offsetof(conv_state, to_enc_udata) < offsetof(conv_state, translit_handle));
static_assert(offsetof(conv_state, translit_handle) < offsetof(conv_state, via_iconvstr));
static_assert(offsetof(conv_state, via_iconvstr) < offsetof(conv_state, compose_mode));
static_assert(offsetof(conv_state, compose_mode) < offsetof(conv_state, compose_tab));
static_assert(offsetof(conv_state, compose_tab) < offsetof(conv_state, compose_tab_len));
static_assert(offsetof(conv_state, compose_tab_len) < offsetof(conv_state, compose_buf));
static_assert(offsetof(conv_state, compose_buf) < offsetof(conv_state, compose_len));
static_assert(offsetof(conv_state, compose_len) < offsetof(conv_state, restore_buf));
static_assert(offsetof(conv_state, restore_buf) < offsetof(conv_state, restore_len));
static_assert(offsetof(conv_state, restore_len) < offsetof(conv_state, raw_bytes));
static_assert(offsetof(conv_state, raw_bytes) < offsetof(conv_state, raw_len));
static_assert(sizeof(conv_state::compose_buf) == 16 && sizeof(conv_state::restore_buf) == 24);
static_assert(sizeof(conv_state::raw_bytes) == 20);
// raw_len is the last field: the record ends with it (and its padding).
static_assert(sizeof(conv_state) ==
              (offsetof(conv_state, raw_len) + sizeof(uint32_t) + alignof(conv_state) - 1) /
                  alignof(conv_state) * alignof(conv_state));

static_assert(offsetof(encoding_desc, non_id_chars) == 0);
static_assert(offsetof(encoding_desc, non_id_chars_len) < offsetof(encoding_desc, non_id_prefix));
static_assert(offsetof(encoding_desc, non_id_prefix_len) < offsetof(encoding_desc, illegal_prefix));
static_assert(offsetof(encoding_desc, illegal_prefix_len) < offsetof(encoding_desc, hex_value));
static_assert(offsetof(encoding_desc, hex_value) < offsetof(encoding_desc, init_udata));
static_assert(offsetof(encoding_desc, init_udata) < offsetof(encoding_desc, save_udata));
static_assert(offsetof(encoding_desc, save_udata) < offsetof(encoding_desc, restore_udata));
static_assert(offsetof(encoding_desc, restore_udata) < offsetof(encoding_desc, read_char));
static_assert(offsetof(encoding_desc, read_char) < offsetof(encoding_desc, read_wchar));
static_assert(offsetof(encoding_desc, read_wchar) < offsetof(encoding_desc, output_char));
static_assert(offsetof(encoding_desc, output_char) < offsetof(encoding_desc, output_wchar));
static_assert(offsetof(encoding_desc, output_wchar) < offsetof(encoding_desc, reset_shift_state));
static_assert(offsetof(encoding_desc, reset_shift_state) < offsetof(encoding_desc, to_ucs4));
static_assert(offsetof(encoding_desc, to_ucs4) < offsetof(encoding_desc, from_ucs4));
static_assert(sizeof(encoding_desc) == offsetof(encoding_desc, from_ucs4) + sizeof(void*));

static_assert(sizeof(code_pair) == 8 && offsetof(code_pair, value) == 4);
static_assert(offsetof(lookup_table, count) == sizeof(void*));
static_assert(sizeof(compose_entry) == 24 && offsetof(compose_entry, composed) == 20);
