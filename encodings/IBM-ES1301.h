// IBM encoding scheme ES1301 (EBCDIC single/double byte, SO/SI shifted):
// the reading and writing side shared by every code page of the scheme.
#pragma once

#include <cassert>
#include <cerrno>

#include "encoding_common.h"

// Shift bytes and reading states.
constexpr unsigned char ES1301_SO = 0x0E;
constexpr unsigned char ES1301_SI = 0x0F;
enum : uint32_t { C0 = 0, C1 = 1, C2 = 2 };

ICV_HIDDEN int init_es1301_udata(void** slot);
ICV_HIDDEN void save_es1301_udata(void* block);
ICV_HIDDEN void restore_es1301_udata(void* block);
ICV_HIDDEN size_t read_es1301_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                   uint32_t* inc_out);
ICV_HIDDEN int output_es1301_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);
ICV_HIDDEN int reset_es1301_shift_state(conv_state* st, unsigned char* dst, size_t room);
ICV_HIDDEN int ebcdic_hex_to_int(uint32_t inc);

// A byte that the hex restoration wrote straight into the output, bypassing
// the writer: the target block's shift state follows it the way the reader
// reads the output. SO and SI switch the mode; in double-byte mode a byte
// 0x40-0xFE begins a pair whose second byte is the next restored byte, and
// that second byte switches nothing, whatever it is.
ICV_HIDDEN void es1301_note_restored_byte(conv_state* st, unsigned char byte);

// Lookups through the code page's tables (_lookup_tables, defined by the
// code page unit): entry 0 inc -> UCS-4, entry 1 UCS-4 -> inc.
extern "C" ICV_HIDDEN const lookup_table _lookup_tables[2];
// Direct index of entry 0 by inc, derived from it by the code page unit:
// ES1301_NO_ROW where the table has no row.
constexpr uint32_t ES1301_INDEX_SIZE = 0x10000;
constexpr uint16_t ES1301_NO_ROW = 0xFFFF;
extern "C" ICV_HIDDEN const uint16_t* const _lookup_index;

inline bool es1301_lookup_ucs4(uint32_t inc, uint32_t* ucs4) {
    if (inc >= ES1301_INDEX_SIZE) return false;
    const uint16_t v = _lookup_index[inc];
    if (v == ES1301_NO_ROW) return false;
    *ucs4 = v;
    return true;
}

ICV_HIDDEN int es1301_inc_to_ucs4(uint32_t* ucs4_out, int32_t* ucs4_len_out, uint32_t inc);
ICV_HIDDEN int ucs4_to_es1301_inc(uint32_t* inc_out, const uint32_t* ucs4, int32_t ucs4_len);

// Binary search of one table; true and *value on a hit.
ICV_HIDDEN bool es1301_table_search(const lookup_table& tab, uint32_t key, uint32_t* value);

// The reader, inline so that a conversion loop can call it directly.
namespace es1301_detail {

inline es1301_udata* block_of(void* p) { return static_cast<es1301_udata*>(p); }

// _rstate follows _cstate only at stable points (after a shift byte or a
// complete double-byte character).
inline void save_recover_states(es1301_udata* ust) {
    assert(ust->curr_states._cstate == C0 || ust->curr_states._cstate == C1);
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
    const uint32_t now = cur._sstate;
    const uint32_t then = cur._pstate ? cur._pstate : ust->saved_states._sstate;
    cur._pstate = ndata == 0 ? then : 0;  // shift bytes only: keep the state before them
    st->raw_len = 0;
    if (now != then) {
        st->raw_bytes[0] = now == 1 ? ES1301_SI : ES1301_SO;
        st->raw_len = 1;
    }
    for (size_t i = 0; i < ndata; ++i) st->raw_bytes[st->raw_len++] = data[i];
}

inline bool dbcs_byte(unsigned b) { return b >= 0x40 && b <= 0xFE; }

// After a shift byte: the stable mode C0 (single-byte) or C1 (double-byte),
// reading, recover and shift state together in one store.
inline void enter_mode(es1301_states& cur, uint32_t mode) {
    es1301_states next = cur;
    next._cstate = mode;
    next._rstate = mode;
    next._sstate = mode == C1 ? 2 : 1;
    cur = next;
}

}  // namespace es1301_detail

ICV_ALWAYS_INLINE size_t es1301_read_char(conv_state* st, const unsigned char* inbuf,
                                          size_t inbytesleft, uint32_t* inc_out) {
    assert(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    es1301_udata* ust = es1301_detail::block_of(st->from_enc_udata);
    assert(ust != NULL);
    es1301_states& cur = ust->curr_states;

    size_t pos = 0;
    size_t start = 0;  // position of the character's first data byte
    int ndata = 0;     // data bytes taken (0-2)
    bool started = false;

    // The common cases, with the same effect as the steps below: a
    // double-byte character in double-byte mode, a single byte in single-byte mode.
    {
        const unsigned b0 = inbuf[0];
        if (cur._cstate == C1) {
            if (inbytesleft >= 2 && es1301_detail::dbcs_byte(b0) &&
                es1301_detail::dbcs_byte(inbuf[1])) {
                // Stored only when it changes: a narrow store right before
                // the next character's full-word save stalls the load.
                if (cur._rstate != C1) cur._rstate = C1;
                *inc_out = (b0 << 8) | inbuf[1];
                pos = 2;
                started = true;
                goto finish;
            }
        } else if (cur._cstate == C0 && b0 != ES1301_SO && b0 != ES1301_SI) {
            *inc_out = b0;
            pos = 1;
            started = true;
            goto finish;
        }
        // A shift byte and the character after it, where the mode changes.
        if (cur._cstate == C0 && b0 == ES1301_SO && inbytesleft >= 3 &&
            es1301_detail::dbcs_byte(inbuf[1]) && es1301_detail::dbcs_byte(inbuf[2])) {
            es1301_detail::enter_mode(cur, C1);
            *inc_out = (uint32_t(inbuf[1]) << 8) | inbuf[2];
            start = 1;
            pos = 3;
            started = true;
            goto finish;
        }
        if (cur._cstate == C1 && b0 == ES1301_SI && inbytesleft >= 2 && inbuf[1] != ES1301_SO &&
            inbuf[1] != ES1301_SI) {
            es1301_detail::enter_mode(cur, C0);
            *inc_out = inbuf[1];
            start = 1;
            pos = 2;
            started = true;
            goto finish;
        }
    }

    for (;;) {
        if (pos == inbytesleft) {
            if (cur._cstate == C2) {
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
            case C0:
                if (ndata) goto complete;
                ++pos;
                if (b == ES1301_SO) {
                    cur._cstate = C1;
                    cur._sstate = 2;
                    es1301_detail::save_recover_states(ust);
                } else if (b == ES1301_SI) {
                    es1301_detail::save_recover_states(ust);
                } else {
                    start = pos - 1;
                    started = true;
                    ndata = 1;
                }
                break;
            case C1:
                if (ndata) goto complete;
                ++pos;
                if (b == ES1301_SI) {
                    cur._cstate = C0;
                    cur._sstate = 1;
                    es1301_detail::save_recover_states(ust);
                } else if (b == ES1301_SO) {
                    es1301_detail::save_recover_states(ust);
                } else if (es1301_detail::dbcs_byte(b)) {
                    start = pos - 1;
                    started = true;
                    ndata = 1;
                    cur._cstate = C2;
                } else {
                    start = pos - 1;
                    started = true;
                    cur._cstate = cur._rstate;
                    st->_errno = EILSEQ;
                    goto finish;
                }
                break;
            default:  // C2: the trail byte is due
                ++pos;
                if (es1301_detail::dbcs_byte(b)) {
                    ndata = 2;
                    cur._cstate = C1;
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
    assert((ndata == 1 || ndata == 2) && "src_len == 1 || src_len == 2");
    *inc_out = ndata == 1 ? inbuf[start] : (uint32_t(inbuf[start]) << 8) | inbuf[start + 1];

finish:
    if (st->behavior & (BHV_ILLEGAL_HEX | BHV_NON_ID_HEX))
        es1301_detail::record_raw_bytes(st, ust, inbuf + start, started ? pos - start : 0);
    return pos;
}

// The writer, inline so that a conversion loop can call it directly (the
// descriptor's output_es1301_char is this function).
ICV_ALWAYS_INLINE int es1301_write_char(conv_state* st, uint32_t inc, unsigned char* dst,
                                        size_t room) {
    es1301_udata* ust = es1301_detail::block_of(st->to_enc_udata);
    assert(ust);
    const uint32_t now = ust->curr_states._sstate;
    if (inc & 0xFF00) {
        const size_t n = now == 1 ? 3 : 2;
        if (n > room) {
            st->_errno = E2BIG;
            return 0;
        }
        if (n == 3) {
            dst[0] = ES1301_SO;
            ust->curr_states._sstate = 2;
        }
        dst[n - 2] = static_cast<unsigned char>(inc >> 8);
        dst[n - 1] = static_cast<unsigned char>(inc);
        return static_cast<int>(n);
    }
    const size_t n = now == 2 ? 2 : 1;
    if (n > room) {
        st->_errno = E2BIG;
        return 0;
    }
    if (n == 2) {
        dst[0] = ES1301_SI;
        ust->curr_states._sstate = 1;
    }
    dst[n - 1] = static_cast<unsigned char>(inc);
    return static_cast<int>(n);
}
