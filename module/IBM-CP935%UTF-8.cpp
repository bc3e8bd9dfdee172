// The module glue: the only place that knows this module pairs code page 935
// (source) with UTF-8 (target).
#include <cerrno>
#include <cstdlib>

#include "generic_iconv.h"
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
