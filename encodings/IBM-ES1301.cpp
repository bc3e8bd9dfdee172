// ES1301 reader, writer, private state and the table search.
#include "IBM-ES1301.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Returns 1, or -1 with errno set when memory runs out. A block already in the slot is reused:
// only its current state is reset, and its saved state stays.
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
    es1301_udata* ust = es1301_block_of(*slot);
    ust->curr_states._cstate = es1301_mode::single_byte;
    ust->curr_states._rstate = es1301_mode::single_byte;
    ust->curr_states._sstate = es1301_shift::single_byte;
    ust->curr_states._pstate = es1301_shift::none;
    return 1;
}

size_t read_es1301_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                        uint32_t* inc_out) {
    return es1301_read_char(st, inbuf, inbytesleft, inc_out);
}

int output_es1301_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
    return es1301_write_char(st, inc, dst, room);
}

int es1301_write_after_open_pair(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
    es1301_states& cur = es1301_block_of(st->to_enc_udata)->curr_states;
    assert(cur._cstate == es1301_mode::trail_due && cur._sstate == es1301_shift::double_byte);
    // SI as the pair's trail byte: the reader rejects the two bytes and is
    // in double-byte mode after them, where the character goes on (a pair,
    // or SI and a single byte). Three bytes either way.
    if (room < 3) {
        // Raised before any byte or state changes, so the same character can be written again with
        // more room.
        st->_errno = E2BIG;
        return 0;
    }
    dst[0] = ES1301_SI;
    cur._cstate = es1301_mode::double_byte;
    // 0x4142 becomes SI 41 42, while 0x41 becomes SI SI 41, where only the second SI shifts.
    if (inc & 0xFF00) {
        dst[1] = static_cast<unsigned char>(inc >> 8);
        dst[2] = static_cast<unsigned char>(inc);
    } else {
        dst[1] = ES1301_SI;
        dst[2] = static_cast<unsigned char>(inc);
        // _cstate stays at double_byte here. The writer and the flush test it only for trail_due
        // and take the mode from _sstate.
        cur._sstate = es1301_shift::single_byte;
    }
    return 3;
}

int reset_es1301_shift_state(conv_state* st, unsigned char* dst, size_t room) {
    // Returns the number of bytes written. Zero means either nothing to do or an error, which
    // _errno tells apart.
    if (st->_errno != 0) return 0;
    es1301_udata* ust = es1301_block_of(st->to_enc_udata);
    assert(ust);
    if (ust->curr_states._cstate == es1301_mode::trail_due) {
        // An open pair: SI as its trail byte, then SI for single-byte mode.
        if (room < 2) {
            st->_errno = E2BIG;
            return 0;
        }
        dst[0] = ES1301_SI;
        dst[1] = ES1301_SI;
        ust->curr_states._cstate = es1301_mode::single_byte;
        ust->curr_states._sstate = es1301_shift::single_byte;
        return 2;
    }
    if (ust->curr_states._sstate == es1301_shift::single_byte) return 0;
    if (room == 0) {
        st->_errno = E2BIG;
        return 0;
    }
    dst[0] = ES1301_SI;
    ust->curr_states._sstate = es1301_shift::single_byte;
    return 1;
}

void es1301_note_restored_byte(conv_state* st, unsigned char byte) {
    es1301_states& cur = es1301_block_of(st->to_enc_udata)->curr_states;
    // Tested before SO and SI, because a pair's second byte never shifts. After 0x41 in
    // double-byte mode, an SI only completes the pair and _sstate stays double_byte.
    if (cur._cstate == es1301_mode::trail_due) {  // the second byte of a pair
        cur._cstate = es1301_mode::double_byte;
    } else if (byte == ES1301_SO) {
        cur._sstate = es1301_shift::double_byte;
    } else if (byte == ES1301_SI) {
        cur._sstate = es1301_shift::single_byte;
    } else if (cur._sstate == es1301_shift::double_byte && ebcdic::dbcs_byte(byte)) {
        cur._cstate = es1301_mode::trail_due;
    }
}

int ebcdic_hex_to_int(uint32_t inc) {
    return ebcdic::hex_value(inc);
}

// The pairs must be sorted by ascending key, compared as unsigned. On a miss *value is left
// untouched.
bool es1301_table_search(const lookup_table& tab, uint32_t key, uint32_t* value) {
    int32_t lo = 0;
    // An empty table gives -1 and the loop never runs. The indexes are signed because hi also
    // reaches -1 when the key is below the first one.
    int32_t hi = tab.count - 1;
    while (lo <= hi) {
        // Written this way so that lo + hi cannot overflow. With keys 10, 20, 30 and key 30, mid
        // is 1, then lo becomes 2 and mid 2 hits.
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
