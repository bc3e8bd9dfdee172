// The module glue of the UTF-8 to code page 935 direction: the only place
// that knows this module pairs UTF-8 (source) with code page 935 (target).
#include <cerrno>
#include <cstdlib>

#include "IBM-CP935-target.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "generic_iconv.h"
#include "generic_loop.h"
#include "iconv_common_impl.h"

conv_state* _icv_open(void) {
    conv_state* st = static_cast<conv_state*>(std::calloc(1, sizeof(conv_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<conv_state*>(-1);
    }
    st->from_enc = &utf8_desc;
    st->to_enc = &cp935_target_desc;
    if (!_generic_iconv_open(st)) {
        const int err = errno;
        _icv_close(st);
        errno = err;
        return reinterpret_cast<conv_state*>(-1);
    }
    return st;
}

namespace {

// The operations of utf8_desc (source side) and cp935_target_desc (target
// side), called directly by the loop instead of through the descriptors.
struct utf8_source {
    static constexpr bool plain = true;
    static void save(conv_state*) {}
    static void restore(conv_state*) {}
    ICV_ALWAYS_INLINE static size_t read_plain(conv_state* st, const unsigned char* p, size_t n,
                                               uint32_t* inc) {
        return utf8_read_char(st, p, n, inc);
    }
    ICV_ALWAYS_INLINE static size_t read(conv_state* st, const unsigned char* p, size_t n,
                                         uint32_t* inc) {
        return utf8_read_char(st, p, n, inc);
    }
    static int to_ucs4(conv_state*, uint32_t* out, int32_t* out_len, uint32_t inc) {
        *out = inc;  // as dummy_inc_to_ucs4: a character read is its own UCS-4 value
        *out_len = 4;
        return 4;
    }
};

struct cp935_target {
    static constexpr bool plain = true;
    static void save(conv_state* st) {
        es1301_udata* u = static_cast<es1301_udata*>(st->to_enc_udata);
        u->saved_states = u->curr_states;
    }
    static void restore(conv_state* st) {
        es1301_udata* u = static_cast<es1301_udata*>(st->to_enc_udata);
        u->curr_states = u->saved_states;
    }
    static int output(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
        return es1301_write_char(st, inc, dst, room);
    }
    static int from_ucs4(conv_state*, uint32_t* out, const uint32_t* ucs4, int32_t len) {
        return ucs4_to_cp935_inc(out, ucs4, len);
    }
    // A restored byte moves the writer's shift state as it moves the reader's,
    // so that a restored SO or SI is not written a second time.
    static void restored_byte(conv_state* st, unsigned char byte) {
        es1301_note_restored_byte(st, byte);
    }
};

size_t convert_utf8_to_cp935(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                             size_t* outbytesleft) {
    return gi::convert<utf8_source, cp935_target>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace

const generic_fast_pairing generic_fast_pairings[] = {
    {&utf8_desc, &cp935_target_desc, convert_utf8_to_cp935},
};
const size_t generic_fast_pairing_count =
    sizeof(generic_fast_pairings) / sizeof(generic_fast_pairings[0]);
