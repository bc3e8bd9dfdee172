// Host-facing entry points that do not depend on the pairing.
#include "iconv_common_impl.h"

#include <cerrno>
#include <cstdlib>

#include "generic_iconv.h"

namespace {
// Thin layer between the host's calls and the conversion engine: it allocates the converter
// record, hands conversion to the engine and keeps errno meaningful on failure. A record starts
// zeroed in icv_open_pairing, is configured through its behaviour word, and ends in _icv_close,
// which lets the engine clean up before the memory is freed. The whole-buffer call strings these
// steps together: open, convert, flush, close. A failed open yields the pointer value -1, not
// null, so results are compared with OPEN_FAILED.
conv_state* const OPEN_FAILED = reinterpret_cast<conv_state*>(-1);
constexpr size_t CALL_FAILED = static_cast<size_t>(-1);
}  // namespace

conv_state* icv_open_pairing(const generic_pairing* pairing) {
    // The record has no room for the pairing; the engine finds its loop by
    // the two descriptors.
    generic_register_pairing(pairing);
    conv_state* st = static_cast<conv_state*>(std::calloc(1, sizeof(conv_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return OPEN_FAILED;
    }
    st->from_enc = pairing->from;
    st->to_enc = pairing->to;
    if (!_generic_iconv_open(st)) {
        // Closing may change errno, so the engine's reason for failing is held across it.
        const int err = errno;
        _icv_close(st);
        errno = err;
        return OPEN_FAILED;
    }
    return st;
}

void _icv_close(conv_state* cd) {
    if (cd == nullptr) {
        errno = EBADF;
        return;
    }
    _generic_iconv_close(cd);
    std::free(cd);
}

size_t _icv_iconv(conv_state* cd, const char** inbuf, size_t* inbytesleft, char** outbuf,
                  size_t* outbytesleft) {
    return _generic_iconv(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

conv_state* _icv_open_attr(int flags, void* /*reserved*/) {
    conv_state* cd = _icv_open();
    if (cd == OPEN_FAILED) return OPEN_FAILED;
    // Replaces the whole word, unmasked, so bits left by the open do not survive.
    cd->behavior = static_cast<uint32_t>(flags);
    return cd;
}

int _icv_iconvctl(conv_state* cd, int request, void* arg) {
    if (cd == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Tested before the request, so an unknown request with a null arg gives EINVAL, not ENOTSUP.
    if (arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int* value = static_cast<int*>(arg);
    switch (request) {
        case CTL_GET_BEHAVIOR: *value = static_cast<int>(cd->behavior); return 0;
        // Either bit alone reads as 1, while the setter below always changes both together.
        case CTL_GET_DISCARD:
            *value = (cd->behavior & (BHV_ILLEGAL_DISCARD | BHV_NON_ID_DISCARD)) ? 1 : 0;
            return 0;
        case CTL_GET_TRANSLIT: *value = (cd->behavior & BHV_NON_ID_TRANSLIT) ? 1 : 0; return 0;
        case CTL_SET_BEHAVIOR: cd->behavior = static_cast<uint32_t>(*value); return 0;
        case CTL_SET_DISCARD:
            if (*value) cd->behavior |= BHV_ILLEGAL_DISCARD | BHV_NON_ID_DISCARD;
            else cd->behavior &= ~(BHV_ILLEGAL_DISCARD | BHV_NON_ID_DISCARD);
            return 0;
        case CTL_SET_TRANSLIT:
            if (*value) cd->behavior |= BHV_NON_ID_TRANSLIT;
            else cd->behavior &= ~static_cast<uint32_t>(BHV_NON_ID_TRANSLIT);
            return 0;
        case CTL_IS_TRIVIAL: *value = cd->trivial; return 0;
        default: errno = ENOTSUP; return -1;
    }
}

size_t _icv_iconvstr(const char* input, size_t* input_left, char* output, size_t* output_left,
                     int flags) {
    return icv_iconvstr_with(_icv_open_attr, input, input_left, output, output_left, flags);
}

size_t icv_iconvstr_with(conv_state* (*open_attr)(int, void*), const char* input,
                         size_t* input_left, char* output, size_t* output_left, int flags) {
    // Other bits in flags are dropped before the open.
    conv_state* cd = open_attr(flags & (BHV_SKIP_NUL | BHV_SUBSTITUTE_INVALID), nullptr);
    if (cd == OPEN_FAILED) return CALL_FAILED;
    cd->via_iconvstr = 1;

    // Local cursors: the caller's pointers stay put, and progress shows only in the two byte
    // counts.
    const char* in = input;
    char* out = output;
    size_t result = _icv_iconv(cd, &in, input_left, &out, output_left);
    // Taken before the flush, a further engine call on the same record.
    const int err = cd->_errno;
    // A clean conversion fails if its flush fails; otherwise the first call's count is returned.
    // After EILSEQ or EINVAL the flush result is ignored and the first error is put back. Other
    // errors, such as E2BIG, skip the flush.
    if (err == 0) {
        if (_icv_iconv(cd, nullptr, input_left, &out, output_left) == CALL_FAILED)
            result = CALL_FAILED;
    } else if (err == EILSEQ || err == EINVAL) {
        _icv_iconv(cd, nullptr, input_left, &out, output_left);
        errno = err;
    }
    const int final_errno = errno;
    _icv_close(cd);
    errno = final_errno;
    return result;
}
