// IBM encoding scheme ES1301 (EBCDIC single/double byte, SO/SI shifted):
// the reading and writing side shared by every code page of the scheme.
#pragma once

#include <cassert>
#include <cerrno>

#include "ebcdic_bytes.h"
#include "encoding_common.h"

// Shift bytes.
constexpr unsigned char ES1301_SO = ebcdic::SO;
constexpr unsigned char ES1301_SI = ebcdic::SI;

// Reading state (_cstate; _rstate holds one of the first two): between
// characters single- or double-byte mode; within a read, a lead byte taken
// and its trail byte due.
enum class es1301_mode : uint32_t { single_byte = 0, double_byte = 1, trail_due = 2 };
// Shift state (_sstate; _pstate, where none means no state kept).
enum class es1301_shift : uint32_t { none = 0, single_byte = 1, double_byte = 2 };

// Private state block: two words of bit fields.
struct es1301_states {
    es1301_mode _cstate : 4;   // reading state
    es1301_mode _rstate : 4;   // recover state: last stable _cstate
    es1301_shift _sstate : 4;  // shift state
    es1301_shift _pstate : 4;  // hex forms: shift state before shift bytes read alone, none if none
    uint32_t : 16;
};
struct es1301_udata {
    es1301_states curr_states;
    es1301_states saved_states;
};
static_assert(sizeof(es1301_udata) == 8 && offsetof(es1301_udata, saved_states) == 4);

inline es1301_udata* es1301_block_of(void* p) { return static_cast<es1301_udata*>(p); }

// Allocates the block into *slot if null and puts it in the initial state.
ICV_HIDDEN int init_es1301_udata(void** slot);
// Remember / go back to the remembered state (descriptor slots and direct calls).
inline void save_es1301_udata(void* block) {
    es1301_block_of(block)->saved_states = es1301_block_of(block)->curr_states;
}
inline void restore_es1301_udata(void* block) {
    es1301_block_of(block)->curr_states = es1301_block_of(block)->saved_states;
}
ICV_HIDDEN size_t read_es1301_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                   uint32_t* inc_out);
ICV_HIDDEN int output_es1301_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);
ICV_HIDDEN int reset_es1301_shift_state(conv_state* st, unsigned char* dst, size_t room);
ICV_HIDDEN int ebcdic_hex_to_int(uint32_t inc);

// A byte that the hex restoration wrote straight into the output, bypassing
// the writer: the target block's shift state follows it the way the reader
// reads the output. SO and SI switch the mode; in double-byte mode a byte
// 0x40-0xFE begins a pair whose second byte is the next restored byte, and
// that second byte switches nothing, whatever it is. A pair left open
// (_cstate trail_due) is closed by the next byte the writer or the flush
// writes: an SI first, which the reader takes as the rejected trail byte,
// staying in double-byte mode.
ICV_HIDDEN void es1301_note_restored_byte(conv_state* st, unsigned char byte);
// The writer when a restored lead byte still waits for its trail byte.
ICV_HIDDEN int es1301_write_after_open_pair(conv_state* st, uint32_t inc, unsigned char* dst,
                                            size_t room);

// Binary search of one table; true and *value on a hit.
ICV_HIDDEN bool es1301_table_search(const lookup_table& tab, uint32_t key, uint32_t* value);

// The reader, inline so that a conversion loop can call it directly.
namespace es1301_detail {

// _rstate follows _cstate only at stable points (after a shift byte or a
// complete double-byte character).
inline void save_recover_states(es1301_udata* ust) {
    assert(ust->curr_states._cstate == es1301_mode::single_byte ||
           ust->curr_states._cstate == es1301_mode::double_byte);
    ust->curr_states._rstate = ust->curr_states._cstate;
}

// Rebuilds the raw-byte record of the character just read, for the hex forms.
// The form carries a shift byte when the character's shift state differs
// from the one after the last character: the state at the pass's start, or,
// when reads of shift bytes alone came in between (a piece ended after them),
// the state before those, kept in _pstate until a character is read. It is
// part of the state word, so a failed character read again (E2BIG) sees it.
inline void record_raw_bytes(conv_state* st, es1301_udata* ust, const unsigned char* data,
                             size_t ndata) {
    es1301_states& cur = ust->curr_states;
    const es1301_shift now = cur._sstate;
    const es1301_shift then =
        cur._pstate != es1301_shift::none ? cur._pstate : ust->saved_states._sstate;
    cur._pstate =
        ndata == 0 ? then : es1301_shift::none;  // shift bytes only: keep the state before them
    st->raw_len = 0;
    if (now != then) {
        st->raw_bytes[0] = now == es1301_shift::single_byte ? ES1301_SI : ES1301_SO;
        st->raw_len = 1;
    }
    for (size_t i = 0; i < ndata; ++i) st->raw_bytes[st->raw_len++] = data[i];
}

inline bool dbcs_byte(unsigned b) { return ebcdic::dbcs_byte(b); }

// After a shift byte: the stable mode, with reading, recover and shift
// state together in one store.
inline void enter_mode(es1301_states& cur, es1301_mode mode) {
    es1301_states next = cur;
    next._cstate = mode;
    next._rstate = mode;
    next._sstate =
        mode == es1301_mode::double_byte ? es1301_shift::double_byte : es1301_shift::single_byte;
    cur = next;
}

// The reader. Its state machine is the loop below, one step per byte.
// With Shortcuts, the common cases are taken first in straight code with the
// same effect as the steps; the equivalence test holds the two to each other.
template <bool Shortcuts>
ICV_ALWAYS_INLINE size_t read_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                   uint32_t* inc_out) {
    assert(st != nullptr && inbuf != nullptr && inbytesleft != 0 && st->_errno == 0);
    es1301_udata* ust = es1301_block_of(st->from_enc_udata);
    assert(ust != nullptr);
    es1301_states& cur = ust->curr_states;

    size_t pos = 0;
    size_t start = 0;  // position of the character's first data byte
    int ndata = 0;     // data bytes taken (0-2)
    bool started = false;

    // The common cases: a double-byte character in double-byte mode, a
    // single byte in single-byte mode.
    if constexpr (Shortcuts) {
        const unsigned b0 = inbuf[0];
        if (cur._cstate == es1301_mode::double_byte) {
            if (inbytesleft >= 2 && es1301_detail::dbcs_byte(b0) &&
                es1301_detail::dbcs_byte(inbuf[1])) {
                // Stored only when it changes: a narrow store right before
                // the next character's full-word save stalls the load.
                if (cur._rstate != es1301_mode::double_byte) cur._rstate = es1301_mode::double_byte;
                *inc_out = (b0 << 8) | inbuf[1];
                pos = 2;
                started = true;
                goto finish;
            }
        } else if (cur._cstate == es1301_mode::single_byte && b0 != ES1301_SO && b0 != ES1301_SI) {
            *inc_out = b0;
            pos = 1;
            started = true;
            goto finish;
        }
        // A shift byte and the character after it, where the mode changes.
        if (cur._cstate == es1301_mode::single_byte && b0 == ES1301_SO && inbytesleft >= 3 &&
            es1301_detail::dbcs_byte(inbuf[1]) && es1301_detail::dbcs_byte(inbuf[2])) {
            es1301_detail::enter_mode(cur, es1301_mode::double_byte);
            *inc_out = (uint32_t(inbuf[1]) << 8) | inbuf[2];
            start = 1;
            pos = 3;
            started = true;
            goto finish;
        }
        if (cur._cstate == es1301_mode::double_byte && b0 == ES1301_SI && inbytesleft >= 2 &&
            inbuf[1] != ES1301_SO && inbuf[1] != ES1301_SI) {
            es1301_detail::enter_mode(cur, es1301_mode::single_byte);
            *inc_out = inbuf[1];
            start = 1;
            pos = 2;
            started = true;
            goto finish;
        }
    }

    for (;;) {
        if (pos == inbytesleft) {
            if (cur._cstate == es1301_mode::trail_due) {
                // A lead byte without its trail byte: incomplete, nothing recorded.
                st->_errno = EINVAL;
                cur._cstate = cur._rstate;
                return 0;
            }
            if (ndata == 0) goto finish;  // only shift bytes: *inc_out stays INC_NONE
            goto complete;
        }
        const unsigned b = inbuf[pos];
        switch (cur._cstate) {
            case es1301_mode::single_byte:
                if (ndata) goto complete;
                ++pos;
                if (b == ES1301_SO) {
                    cur._cstate = es1301_mode::double_byte;
                    cur._sstate = es1301_shift::double_byte;
                    es1301_detail::save_recover_states(ust);
                } else if (b == ES1301_SI) {
                    es1301_detail::save_recover_states(ust);
                } else {
                    start = pos - 1;
                    started = true;
                    ndata = 1;
                }
                break;
            case es1301_mode::double_byte:
                if (ndata) goto complete;
                ++pos;
                if (b == ES1301_SI) {
                    cur._cstate = es1301_mode::single_byte;
                    cur._sstate = es1301_shift::single_byte;
                    es1301_detail::save_recover_states(ust);
                } else if (b == ES1301_SO) {
                    es1301_detail::save_recover_states(ust);
                } else if (es1301_detail::dbcs_byte(b)) {
                    start = pos - 1;
                    started = true;
                    ndata = 1;
                    cur._cstate = es1301_mode::trail_due;
                } else {
                    start = pos - 1;
                    started = true;
                    cur._cstate = cur._rstate;
                    st->_errno = EILSEQ;
                    goto finish;
                }
                break;
            default:  // trail_due
                ++pos;
                if (es1301_detail::dbcs_byte(b)) {
                    ndata = 2;
                    cur._cstate = es1301_mode::double_byte;
                    es1301_detail::save_recover_states(ust);
                } else {
                    cur._cstate = cur._rstate;
                    st->_errno = EILSEQ;
                    goto finish;
                }
                break;
        }
    }

complete:
    assert((ndata == 1 || ndata == 2) && "a character is one or two data bytes");
    *inc_out = ndata == 1 ? inbuf[start] : (uint32_t(inbuf[start]) << 8) | inbuf[start + 1];

finish:
    if (st->engine_modes & ENGINE_RAW_BYTES)
        es1301_detail::record_raw_bytes(st, ust, inbuf + start, started ? pos - start : 0);
    return pos;
}

}  // namespace es1301_detail

ICV_ALWAYS_INLINE size_t es1301_read_char(conv_state* st, const unsigned char* inbuf,
                                          size_t inbytesleft, uint32_t* inc_out) {
    return es1301_detail::read_char<true>(st, inbuf, inbytesleft, inc_out);
}

// The operations a direct-call conversion loop takes for this scheme as the
// source, less the mapping, which the code page adds (its to_ucs4): the same
// functions its descriptor slots are.
struct es1301_source {
    static constexpr void (*save)(void*) = save_es1301_udata;
    static constexpr void (*restore)(void*) = restore_es1301_udata;
    static constexpr auto read = es1301_read_char;
};

// The writer, inline so that a conversion loop can call it directly (the
// descriptor's output_es1301_char is this function).
ICV_ALWAYS_INLINE int es1301_write_char(conv_state* st, uint32_t inc, unsigned char* dst,
                                        size_t room) {
    es1301_udata* ust = es1301_block_of(st->to_enc_udata);
    assert(ust);
    if (ust->curr_states._cstate == es1301_mode::trail_due) [[unlikely]]
        return es1301_write_after_open_pair(st, inc, dst, room);
    const bool single = ust->curr_states._sstate == es1301_shift::single_byte;
    if (inc & 0xFF00) {
        const size_t n = single ? 3 : 2;  // SO first when the mode changes
        if (n > room) {
            st->_errno = E2BIG;
            return 0;
        }
        if (single) {
            dst[0] = ES1301_SO;
            ust->curr_states._sstate = es1301_shift::double_byte;
        }
        dst[n - 2] = static_cast<unsigned char>(inc >> 8);
        dst[n - 1] = static_cast<unsigned char>(inc);
        return static_cast<int>(n);
    }
    const bool dbcs = ust->curr_states._sstate == es1301_shift::double_byte;
    const size_t n = dbcs ? 2 : 1;  // SI first when the mode changes
    if (n > room) {
        st->_errno = E2BIG;
        return 0;
    }
    if (dbcs) {
        dst[0] = ES1301_SI;
        ust->curr_states._sstate = es1301_shift::single_byte;
    }
    dst[n - 1] = static_cast<unsigned char>(inc);
    return static_cast<int>(n);
}

// The operations a direct-call conversion loop takes for this scheme as the
// target, less the mapping, which the code page adds (its from_ucs4): the
// same functions its descriptor slots are, and the restored-byte step.
struct es1301_target {
    static constexpr void (*save)(void*) = save_es1301_udata;
    static constexpr void (*restore)(void*) = restore_es1301_udata;
    static constexpr auto output = es1301_write_char;
    static constexpr auto restored_byte = es1301_note_restored_byte;
};
