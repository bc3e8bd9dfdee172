// The module glue: the only place that knows this module pairs code page 935
// (source) with UTF-8 (target).
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "cp935_utf8_runs.h"
#include "generic_iconv.h"
#include "generic_loop.h"
#include "iconv_common_impl.h"

conv_state* _icv_open(void) {
    conv_state* st = static_cast<conv_state*>(std::calloc(1, sizeof(conv_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<conv_state*>(-1);
    }
    st->from_enc = &cp935_desc;
    st->to_enc = &utf8_desc;
    if (!_generic_iconv_open(st)) {
        const int err = errno;
        _icv_close(st);
        errno = err;
        return reinterpret_cast<conv_state*>(-1);
    }
    return st;
}

namespace {

// The operations of cp935_desc (source side) and utf8_desc (target side),
// called directly by the loop instead of through the descriptors.
struct cp935_source {
    static constexpr bool plain = true;
    static void save(conv_state* st) {
        es1301_udata* u = static_cast<es1301_udata*>(st->from_enc_udata);
        u->saved_states = u->curr_states;
    }
    static void restore(conv_state* st) {
        es1301_udata* u = static_cast<es1301_udata*>(st->from_enc_udata);
        u->curr_states = u->saved_states;
    }
    ICV_ALWAYS_INLINE static size_t read_plain(conv_state* st, const unsigned char* p, size_t n,
                                               uint32_t* inc) {
        return es1301_read_char(st, p, n, inc);
    }
    ICV_ALWAYS_INLINE static size_t read(conv_state* st, const unsigned char* p, size_t n,
                                         uint32_t* inc) {
        return es1301_read_char(st, p, n, inc);
    }
    static int to_ucs4(conv_state*, uint32_t* out, int32_t* out_len, uint32_t inc) {
        if (!es1301_lookup_ucs4(inc, out)) return 0;
        *out_len = 4;
        return 4;
    }
};

struct utf8_target {
    static constexpr bool plain = true;
    static void save(conv_state*) {}
    static void restore(conv_state*) {}
    static int output(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
        return utf8_write_char(st, inc, dst, room);
    }
    static int from_ucs4(conv_state*, uint32_t* out, const uint32_t* ucs4, int32_t len) {
        assert(len == sizeof(unsigned));  // as dummy_ucs4_to_inc
        (void)len;
        *out = ucs4[0];
        return 4;
    }
};

size_t convert_cp935_to_utf8(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                             size_t* outbytesleft) {
    // Whole runs first where that cannot be told apart; the per-character
    // loop goes on from the last character they converted.
    cp935_utf8_runs(st, inbuf, inbytesleft, outbuf, outbytesleft);
    return gi::convert<cp935_source, utf8_target>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace

const generic_fast_pairing generic_fast_pairings[] = {
    {&cp935_desc, &utf8_desc, convert_cp935_to_utf8},
};
const size_t generic_fast_pairing_count =
    sizeof(generic_fast_pairings) / sizeof(generic_fast_pairings[0]);
