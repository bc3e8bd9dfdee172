// The generic engine: open and close of a converter's private parts, the
// conversion call, flush and reset, and the composition reader.
#include "generic_iconv.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "generic_loop.h"

#ifndef CP935_TRANSLIT_PATH
#define CP935_TRANSLIT_PATH "/usr/lib/iconv/glyphbridge.so.1"
#endif

namespace gi {
const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[HEX_PREFIX_CHARS] = {0x49, 0x4C, 0x2D,
                                                                        0x2D};  // "IL--"
const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[HEX_PREFIX_CHARS] = {0x4E, 0x49, 0x2D,
                                                                       0x2D};  // "NI--"
const char HEX_DIGITS[17] = "0123456789ABCDEF";

namespace {

// First row that can still hold the pending values, in table order.
const compose_entry* compose_match(const conv_state* st, const uint32_t* buf, uint32_t buf_len) {
    assert(buf_len && st->compose_tab_len && st->compose_tab);
    for (uint32_t r = 0; r < st->compose_tab_len; ++r) {
        const compose_entry& row = st->compose_tab[r];
        if (row.seq_len < buf_len || row.seq_len > 4) continue;
        uint32_t k = 0;
        while (k < buf_len && row.seq[k] == buf[k]) ++k;
        if (k == buf_len) return &row;
    }
    return nullptr;
}

}  // namespace

// Reads one character, or one composed character for a listed sequence.
// When a sequence cannot be completed, single characters come back in
// input order: values pending from an earlier call first (one per call,
// consuming nothing, so none is lost), else the first character read here.
size_t generic_read_compose_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                 uint32_t* inc_out) {
    const uint32_t earlier = st->compose_len;  // pending from earlier calls
    const unsigned char* p = inbuf;
    size_t left = inbytesleft;
    uint32_t first_inc = INC_NONE;
    size_t first_count = 0;
    bool first = true;

    // Gives back single characters instead of a composition.
    auto single = [&]() -> size_t {
        if (earlier > 0) {
            // Oldest pending value first; what this call read is read again.
            generic_source::restore(st);
            st->_errno = 0;
            *inc_out = st->compose_buf[0];
            for (uint32_t k = 1; k < earlier; ++k) st->compose_buf[k - 1] = st->compose_buf[k];
            st->compose_len = earlier - 1;
            return 0;
        }
        // Re-read the first character from the pass's start state, so the
        // source's shift state is right after it.
        generic_source::restore(st);
        st->_errno = 0;
        st->compose_len = 0;
        uint32_t again = INC_NONE;
        const size_t n = generic_source::read_plain(st, inbuf, inbytesleft, &again);
        assert(n == first_count && again == first_inc);
        (void)n;
        *inc_out = first_inc;
        return first_count;
    };

    for (;;) {
        uint32_t inc = INC_NONE;
        const size_t n = generic_source::read_plain(st, p, left, &inc);
        const bool was_first = first;
        if (first) {
            first_inc = inc;
            first_count = n;
            first = false;
        }
        if (st->_errno != 0 || inc == INC_NONE) {
            // The first read stands as it is: the loop handles its error.
            if (was_first) return n;
            if (st->_errno == 0 && left - n == 0) {
                // Only shift bytes after an open sequence: keep it pending.
                generic_source::save(st);
                *inc_out = INC_NONE;
                return inbytesleft;
            }
            // A later character failed: it is read again on its own.
            st->_errno = 0;
            return single();
        }
        if (st->compose_len >= 4) return single();
        st->compose_buf[st->compose_len++] = inc;
        p += n;
        left -= n;
        const compose_entry* row = compose_match(st, st->compose_buf, st->compose_len);
        if (row == nullptr) return single();
        if (row->seq_len == st->compose_len) {
            st->compose_len = 0;
            st->_errno = 0;
            *inc_out = row->composed;
            return static_cast<size_t>(p - inbuf);
        }
        if (left == 0) {
            generic_source::save(st);
            *inc_out = INC_NONE;
            return inbytesleft;
        }
    }
}

}  // namespace gi

namespace {

// The pairings registered with this module's engine, filled from the front
// and never emptied: constant data once set, so readers need no lock.
constexpr int MAX_PAIRINGS = 4;
constinit std::atomic<const generic_pairing*> registered_pairings[MAX_PAIRINGS] = {};

}  // namespace

void generic_register_pairing(const generic_pairing* pairing) {
    for (auto& slot : registered_pairings) {
        const generic_pairing* seen = slot.load(std::memory_order_acquire);
        if (seen == nullptr &&
            slot.compare_exchange_strong(seen, pairing, std::memory_order_acq_rel))
            return;
        if (seen == pairing) return;  // already there (perhaps just put by another thread)
    }
}

const generic_pairing* generic_direct_pairing(const conv_state* st) {
    for (const auto& slot : registered_pairings) {
        const generic_pairing* p = slot.load(std::memory_order_acquire);
        if (p == nullptr) break;
        if (p->from == st->from_enc && p->to == st->to_enc)
            return gi::direct_loop_serves(st, *p) ? p : nullptr;
    }
    return nullptr;
}

int generic_iconv_open_with(conv_state* st, const char* translit_path) {
    assert(st != nullptr && st->from_enc_udata == nullptr && st->to_enc_udata == nullptr);
    assert(!(st->from_wchar && st->to_wchar));
    assert(!st->from_wchar || st->from_enc->read_wchar);
    assert(!st->to_wchar || st->to_enc->output_wchar);

    generic_derive_modes(st);
    bool ok = true;
    if (st->from_enc->init_udata) ok = st->from_enc->init_udata(&st->from_enc_udata) > 0;
    if (st->to_enc->init_udata && ok) ok = st->to_enc->init_udata(&st->to_enc_udata) > 0;

    // The transliteration library is optional; its absence is no error and
    // must not disturb the errno of a failed allocation.
    const int saved_errno = errno;
    // A cheap existence check first: the library is usually not installed,
    // and a failing dlopen costs far more than the open itself.
    if (translit_path && access(translit_path, F_OK) == 0) {
        st->translit_handle = dlopen(translit_path, RTLD_LAZY | RTLD_LOCAL);
        if (st->translit_handle)
            st->translit_fn =
                reinterpret_cast<translit_fn_t>(dlsym(st->translit_handle, "transliterate"));
    }
    errno = saved_errno;
    return ok ? 1 : 0;
}

int _generic_iconv_open(conv_state* st) { return generic_iconv_open_with(st, CP935_TRANSLIT_PATH); }

void _generic_iconv_close(conv_state* st) {
    assert(st != nullptr);
    if (st->from_enc_udata) {
        std::free(st->from_enc_udata);
        st->from_enc_udata = nullptr;
    }
    if (st->to_enc_udata) {
        std::free(st->to_enc_udata);
        st->to_enc_udata = nullptr;
    }
    if (st->translit_handle) dlclose(st->translit_handle);
}

namespace {

// Writes what the converter still holds: values pending for restoration or
// composition, then the target's return to its initial shift state. False
// on E2BIG, with what was written before it kept.
bool flush_pending(conv_state* st, gi::cursor& c) {
    using namespace gi;
    // An error left by an earlier call is not this flush's: the writes
    // below must see only their own E2BIG.
    st->_errno = 0;
    generic_source::restore(st);
    if (st->restore_len > 0) {
        write_pending<generic_source, generic_target>(st, st->restore_buf, st->restore_len, c);
        if (st->_errno == E2BIG) return false;
        st->restore_len = 0;
    }
    if (st->compose_len > 0) {
        assert(st->from_enc != st->to_enc);
        write_pending<generic_source, generic_target>(st, st->compose_buf,
                                                      static_cast<int32_t>(st->compose_len), c);
        if (st->_errno == E2BIG) return false;
        st->compose_len = 0;
    }
    if (st->to_enc->reset_shift_state) {
        const int r = st->to_enc->reset_shift_state(st, c.out, c.out_left);
        if (st->_errno == E2BIG) return false;
        if (r > 0) c.put(static_cast<size_t>(r));
    }
    return true;
}

}  // namespace

size_t generic_iconv_reset(conv_state* st, char** outbuf, size_t* outbytesleft) {
    if (outbuf && *outbuf && outbytesleft) {
        gi::cursor c{nullptr, 0, reinterpret_cast<unsigned char*>(*outbuf), *outbytesleft};
        const bool flushed = flush_pending(st, c);
        *outbuf = reinterpret_cast<char*>(c.out);
        *outbytesleft = c.out_left;
        if (!flushed) {
            errno = E2BIG;
            return static_cast<size_t>(-1);
        }
    }
    st->_errno = 0;
    if (st->from_enc->init_udata) st->from_enc->init_udata(&st->from_enc_udata);
    if (st->to_enc->init_udata) st->to_enc->init_udata(&st->to_enc_udata);
    return 0;
}

size_t _generic_iconv(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                      size_t* outbytesleft) {
    if (st == nullptr) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    if (inbuf == nullptr || *inbuf == nullptr) return generic_iconv_reset(st, outbuf, outbytesleft);
    generic_derive_modes(st);
    if (const generic_pairing* p = generic_direct_pairing(st))
        return p->convert(st, inbuf, inbytesleft, outbuf, outbytesleft);
    return gi::convert<gi::generic_source, gi::generic_target>(st, inbuf, inbytesleft, outbuf,
                                                               outbytesleft);
}
