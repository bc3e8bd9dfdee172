// ES1301 reader, writer, private state and table lookups.
#include "IBM-ES1301.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
es1301_udata* block_of(void* p) { return static_cast<es1301_udata*>(p); }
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
    ust->curr_states._pstate = 0;
    return 1;
}

void save_es1301_udata(void* block) {
    block_of(block)->saved_states = block_of(block)->curr_states;
}

void restore_es1301_udata(void* block) {
    block_of(block)->curr_states = block_of(block)->saved_states;
}

size_t read_es1301_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                        uint32_t* inc_out) {
    return es1301_read_char(st, inbuf, inbytesleft, inc_out);
}

int output_es1301_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
    return es1301_write_char(st, inc, dst, room);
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

void es1301_note_restored_byte(conv_state* st, unsigned char byte) {
    es1301_states& cur = block_of(st->to_enc_udata)->curr_states;
    if (cur._cstate == C2) {  // the second byte of a pair
        cur._cstate = C1;
    } else if (byte == ES1301_SO) {
        cur._sstate = 2;
    } else if (byte == ES1301_SI) {
        cur._sstate = 1;
    } else if (cur._sstate == 2 && byte >= 0x40 && byte <= 0xFE) {
        cur._cstate = C2;
    }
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
