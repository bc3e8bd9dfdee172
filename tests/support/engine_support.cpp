/*
 * Lets tests run the engine on records and descriptors made by hand. A Converter owns one zeroed
 * record: the constructor sets its two descriptors, the test may set more fields, and open must
 * come before convert and flush. run_steps plays a script of such calls on one converter, so state
 * left by a step carries into the next.
 */
#include "engine_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "UTF-8.h"
#include "generic_iconv.h"

namespace engine_test {
namespace {

const uint32_t kQuestion[1] = {0x3F};
const uint32_t kNonIdPrefix[4] = {0x4E, 0x49, 0x2D, 0x2D};    // "NI--"
const uint32_t kIllegalPrefix[4] = {0x49, 0x4C, 0x2D, 0x2D};  // "IL--"

int mini_init(void** slot) {
    // A slot that is already filled is kept, so a repeated init neither leaks the block nor clears
    // it.
    if (*slot == nullptr) {
        *slot = std::calloc(1, 8);
        if (*slot == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    return 1;
}

// Maps the first value at ucs4 whatever the length (even one that is not
// a whole value), as the transliteration step asks of a target.
int mini_from_ucs4(uint32_t* inc_out, const uint32_t* ucs4, int32_t ucs4_len) {
    // 0 means no mapping. Otherwise the result is the size of the one value taken, so a length of
    // 8 still maps only the first.
    if (ucs4_len <= 0 || !mini_has(ucs4[0])) return 0;
    *inc_out = ucs4[0];
    return 4;
}

// Needs at least one input byte. An illegal character is reported through _errno while its length
// is still returned.
size_t long_char_read(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                      uint32_t* inc_out) {
    // Near the end of the input the long character shrinks: with 10 bytes left it is 10 long, and
    // is not reported as incomplete.
    const size_t n = inbytesleft < LONG_CHAR_BYTES ? inbytesleft : LONG_CHAR_BYTES;
    if (inbuf[0] == 0xFF) {
        st->_errno = EILSEQ;
        return n;
    }
    if (inbuf[0] == 0xFE) {
        *inc_out = 0x4E2D;
        return n;
    }
    if (inbuf[0] >= 0x80) {
        st->_errno = EILSEQ;
        return 1;
    }
    *inc_out = inbuf[0];
    return 1;
}

}  // namespace

bool mini_has(uint32_t ucs4) { return ucs4 < 0x80 || ucs4 == 0xE9; }

// Filled by position, so the order must follow encoding_desc. Lengths are in bytes: a prefix of
// four values gives 16.
const encoding_desc mini_desc = {
    kQuestion,        sizeof(kQuestion),
    kNonIdPrefix,     sizeof(kNonIdPrefix),
    kIllegalPrefix,   sizeof(kIllegalPrefix),
    ascii_hex_to_int, mini_init,
    nullptr,          nullptr,
    read_utf8_char,   read_utf8_wchar,
    output_utf8_char, output_utf8_wchar,
    nullptr,          dummy_inc_to_ucs4,
    mini_from_ucs4,
};

// Leaves out the init function and the wide forms that mini_desc has.
const encoding_desc long_char_desc = {
    kQuestion,         sizeof(kQuestion),
    kNonIdPrefix,      sizeof(kNonIdPrefix),
    kIllegalPrefix,    sizeof(kIllegalPrefix),
    ascii_hex_to_int,  nullptr,
    nullptr,           nullptr,
    long_char_read,    nullptr,
    output_utf8_char,  nullptr,
    nullptr,           dummy_inc_to_ucs4,
    dummy_ucs4_to_inc,
};

Converter::Converter(const encoding_desc* from, const encoding_desc* to)
    : st(static_cast<conv_state*>(std::calloc(1, sizeof(conv_state)))) {
    if (st == nullptr) std::abort();
    st->from_enc = from;
    st->to_enc = to;
}

Converter::~Converter() {
    // The engine's close works on the record, so it has to run before the record is freed.
    close();
    std::free(st);
}

int Converter::open(const char* translit_path) {
    const int r = generic_iconv_open_with(st, translit_path);
    open_ = true;  // a failed open is released by a close all the same
    return r;
}

void Converter::close() {
    // Makes a second close, or the destructor after an explicit one, do nothing.
    if (!open_) return;
    open_ = false;
    _generic_iconv_close(st);
}

Result Converter::convert(std::string_view in, size_t room) {
    // Exactly `room` bytes, so a write past the end is an overflow.
    std::vector<char> out(room > 0 ? room : 1);
    const char* inp = in.data();
    static const char empty_input = 0;
    // A default string_view has null data, and iconv takes a null input as a flush, so empty input
    // points at a real byte with length 0.
    if (inp == nullptr) inp = &empty_input;
    size_t in_left = in.size();
    char* outp = out.data();
    size_t out_left = room;
    errno = 0;
    Result r;
    r.ret = _generic_iconv(st, &inp, &in_left, &outp, &out_left);
    r.err = r.ret == static_cast<size_t>(-1) ? errno : 0;
    r.out.assign(out.data(), static_cast<size_t>(outp - out.data()));
    r.consumed = in.size() - in_left;
    return r;
}

Result Converter::flush(size_t room) {
    // An empty vector may return null from data(), so room 0 still allocates one byte, which
    // out_left does not offer.
    std::vector<char> out(room > 0 ? room : 1);
    char* outp = out.data();
    size_t out_left = room;
    errno = 0;
    Result r;
    r.ret = _generic_iconv(st, nullptr, nullptr, &outp, &out_left);
    r.err = r.ret == static_cast<size_t>(-1) ? errno : 0;
    r.out.assign(out.data(), static_cast<size_t>(outp - out.data()));
    return r;
}

void run_steps(Converter& c, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << (s.input ? "" : " (flush)"));
        const Result r = s.input ? c.convert(*s.input, s.room) : c.flush(s.room);
        EXPECT_EQ(r.out, s.out) << hex(r.out);
        EXPECT_EQ(r.err, s.err);
        // A step that expects an error must return -1, whatever its ret field says.
        EXPECT_EQ(r.ret, s.err == 0 ? s.ret : static_cast<size_t>(-1));
        if (s.input) {
            // Without an explicit count, a 5-byte input must be consumed whole on success and not
            // at all on failure.
            const size_t all_or_none = s.err == 0 ? s.input->size() : 0;
            EXPECT_EQ(r.consumed, s.consumed != kAll ? s.consumed : all_or_none);
        }
    }
}

}  // namespace engine_test
