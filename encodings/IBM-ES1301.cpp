// ES1301 reader, writer, private state and table lookups.
#include "IBM-ES1301.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

es1301_udata* block_of(void* p) { return static_cast<es1301_udata*>(p); }

// _rstate follows _cstate only at stable points (after a shift byte or a
// complete double-byte character).
inline void save_recover_states(es1301_udata* ust) {
    assert(ust->curr_states._cstate == C0 || ust->curr_states._cstate == C1);
    ust->curr_states._rstate = ust->curr_states._cstate;
}

// Rebuilds the raw-byte record of the character just read, for the hex forms.
inline void record_raw_bytes(conv_state* st, const es1301_udata* ust, const unsigned char* data,
                             size_t ndata) {
    const uint32_t now = ust->curr_states._sstate;
    const uint32_t then = ust->saved_states._sstate;
    const bool with_shift = (st->raw_len != 0 && (st->raw_bytes[0] == ES1301_SO ||
                                                  st->raw_bytes[0] == ES1301_SI)) ||
                            now != then;
    st->raw_len = 0;
    if (with_shift) {
        st->raw_bytes[0] = now == 1 ? ES1301_SI : ES1301_SO;
        st->raw_len = 1;
    }
    for (size_t i = 0; i < ndata; ++i) st->raw_bytes[st->raw_len++] = data[i];
}

inline bool dbcs_byte(unsigned b) { return b >= 0x40 && b <= 0xFE; }

}  // namespace

int init_es1301_udata(void** slot) {
    if (*slot == nullptr) {
        void* p = std::malloc(sizeof(es1301_udata));
        if (p == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        std::memset(p, 0, sizeof(es1301_udata));
        *slot = p;
    }
    es1301_udata* ust = block_of(*slot);
    ust->curr_states._cstate = C0;
    ust->curr_states._rstate = C0;
    ust->curr_states._sstate = 1;
    return 1;
}

void save_es1301_udata(void* block) { block_of(block)->saved_states = block_of(block)->curr_states; }

void restore_es1301_udata(void* block) {
    block_of(block)->curr_states = block_of(block)->saved_states;
}

size_t read_es1301_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                        uint32_t* inc_out) {
    assert(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    es1301_udata* ust = block_of(st->from_enc_udata);
    assert(ust != NULL);
    es1301_states& cur = ust->curr_states;

    size_t pos = 0;
    size_t start = 0;  // position of the character's first data byte
    int ndata = 0;     // data bytes taken (0-2)
    bool started = false;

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
                    save_recover_states(ust);
                } else if (b == ES1301_SI) {
                    save_recover_states(ust);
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
                    save_recover_states(ust);
                } else if (b == ES1301_SO) {
                    save_recover_states(ust);
                } else if (dbcs_byte(b)) {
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
                if (dbcs_byte(b)) {
                    ndata = 2;
                    cur._cstate = C1;
                    save_recover_states(ust);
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
        record_raw_bytes(st, ust, inbuf + start, started ? pos - start : 0);
    return pos;
}

int output_es1301_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
    es1301_udata* ust = block_of(st->to_enc_udata);
    assert(ust);
    const uint32_t now = ust->curr_states._sstate;
    unsigned char bytes[3];
    int n = 0;
    uint32_t next = now;
    if (inc & 0xFF00) {
        if (now == 1) {
            bytes[n++] = ES1301_SO;
            next = 2;
        }
        bytes[n++] = static_cast<unsigned char>(inc >> 8);
        bytes[n++] = static_cast<unsigned char>(inc);
    } else {
        if (now == 2) {
            bytes[n++] = ES1301_SI;
            next = 1;
        }
        bytes[n++] = static_cast<unsigned char>(inc);
    }
    if (static_cast<size_t>(n) > room) {
        st->_errno = E2BIG;
        return 0;
    }
    ust->curr_states._sstate = next;
    std::memcpy(dst, bytes, n);
    return n;
}

int reset_es1301_shift_state(conv_state* st, unsigned char* dst, size_t room) {
    if (st->_errno != 0) return 0;
    es1301_udata* ust = block_of(st->to_enc_udata);
    assert(ust);
    if (ust->curr_states._sstate == 1) return 0;
    if (room == 0) {
        st->_errno = E2BIG;
        return 0;
    }
    dst[0] = ES1301_SI;
    ust->curr_states._sstate = 1;
    return 1;
}

int ebcdic_hex_to_int(uint32_t inc) {
    if (inc >= 0xF0 && inc <= 0xF9) return static_cast<int>(inc - 0xF0);
    if (inc >= 0xC1 && inc <= 0xC6) return static_cast<int>(inc - 0xC1 + 10);
    if (inc >= 0x81 && inc <= 0x86) return static_cast<int>(inc - 0x81 + 10);
    return -1;
}

bool es1301_table_search(const lookup_table& tab, uint32_t key, uint32_t* value) {
    int32_t lo = 0;
    int32_t hi = tab.count - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const uint32_t k = tab.pairs[mid].key;
        if (key < k) {
            hi = mid - 1;
        } else if (key > k) {
            lo = mid + 1;
        } else {
            *value = tab.pairs[mid].value;
            return true;
        }
    }
    return false;
}

int es1301_inc_to_ucs4(uint32_t* ucs4_out, int32_t* ucs4_len_out, uint32_t inc) {
    uint32_t v;
    if (!es1301_lookup_ucs4(inc, &v)) return 0;
    *ucs4_out = v;
    *ucs4_len_out = 4;
    return 4;
}

int ucs4_to_es1301_inc(uint32_t* inc_out, const uint32_t* ucs4, int32_t /*ucs4_len*/) {
    uint32_t v;
    if (!es1301_table_search(_lookup_tables[1], ucs4[0], &v)) return 0;
    *inc_out = v;
    return 4;
}
