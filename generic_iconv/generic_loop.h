// The conversion loop of the engine, written once over two policies:
//   S (source): save/restore, read, read_plain, to_ucs4
//   D (target): save/restore, output, from_ucs4
// and their constant `plain`: true when the policy serves only converters
// of two different descriptors without direct converter or composition
// table, so the loop can leave out the tests for those.
// generic_source / generic_target call through the converter's descriptors;
// a pairing may instantiate the loop with policies that call its encodings
// directly. Behaviour is the same either way.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstring>

#include "encoding_common.h"

namespace gi {

// Staging area: the target incs of one character. The longest content is a
// hex form, six values per source byte.
constexpr int STAGING_MAX = 128;
constexpr int HEX_MAX_BYTES = STAGING_MAX / 6;  // 21
// UCS-4 values of one source character.
constexpr int UCS4_MAX = 16;
// Result area of the transliteration library: 11 UCS-4 values.
constexpr uint32_t TRANSLIT_MAX_BYTES = 44;

ICV_HIDDEN extern const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4];
ICV_HIDDEN extern const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4];
ICV_HIDDEN extern const char HEX_DIGITS[17];

struct generic_source {
    static constexpr bool plain = false;
    static void save(conv_state* st) {
        if (st->from_enc->save_udata) st->from_enc->save_udata(st->from_enc_udata);
    }
    static void restore(conv_state* st) {
        if (st->from_enc->restore_udata) st->from_enc->restore_udata(st->from_enc_udata);
    }
    // One character without composition: read_wchar or read_char.
    static size_t read_plain(conv_state* st, const unsigned char* p, size_t n, uint32_t* inc) {
        return st->from_wchar ? st->from_enc->read_wchar(st, p, n, inc)
                              : st->from_enc->read_char(st, p, n, inc);
    }
    static size_t read(conv_state* st, const unsigned char* p, size_t n, uint32_t* inc);
    static int to_ucs4(conv_state* st, uint32_t* out, int32_t* out_len, uint32_t inc) {
        return st->from_enc->to_ucs4(out, out_len, inc);
    }
};

struct generic_target {
    static constexpr bool plain = false;
    static void save(conv_state* st) {
        if (st->to_enc->save_udata) st->to_enc->save_udata(st->to_enc_udata);
    }
    static void restore(conv_state* st) {
        if (st->to_enc->restore_udata) st->to_enc->restore_udata(st->to_enc_udata);
    }
    static int output(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
        return st->to_wchar ? st->to_enc->output_wchar(st, inc, dst, room)
                            : st->to_enc->output_char(st, inc, dst, room);
    }
    static int from_ucs4(conv_state* st, uint32_t* out, const uint32_t* ucs4, int32_t len) {
        return st->to_enc->from_ucs4(out, ucs4, len);
    }
};

// Composition reader (compose while reading), used by generic_source::read.
ICV_HIDDEN size_t generic_read_compose_char(conv_state* st, const unsigned char* inbuf,
                                            size_t inbytesleft, uint32_t* inc_out);

inline size_t generic_source::read(conv_state* st, const unsigned char* p, size_t n,
                                   uint32_t* inc) {
    if (st->compose_tab && st->compose_mode == 0) return generic_read_compose_char(st, p, n, inc);
    return read_plain(st, p, n, inc);
}

// Decomposition row of a composed value, or null.
inline const compose_entry* find_composed(const conv_state* st, uint32_t value) {
    for (uint32_t i = 0; i < st->compose_tab_len; ++i)
        if (st->compose_tab[i].composed == value) return &st->compose_tab[i];
    return nullptr;
}

// Writes len/4 target incs, all of them or none (E2BIG in _errno when the
// stop was for lack of room). A write that fails without E2BIG drops the
// whole group silently.
template <class D>
ICV_ALWAYS_INLINE void generic_output_str(conv_state* st, const uint32_t* incs, int32_t len,
                                          char** outbuf, size_t* outbytesleft) {
    D::save(st);
    // One plain value, the usual case: nothing earlier to take back.
    if (len == 4 &&
        (D::plain || !(incs[0] >= INC_COMPOSED_MIN && st->compose_tab && st->compose_mode == 1))) {
        const int r =
            D::output(st, incs[0], reinterpret_cast<unsigned char*>(*outbuf), *outbytesleft);
        if (r <= 0) {
            D::restore(st);
            return;
        }
        *outbuf += r;
        *outbytesleft -= static_cast<size_t>(r);
        return;
    }
    char* const saved_out = *outbuf;
    const size_t saved_left = *outbytesleft;
    const int32_t count = len / 4;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t v = incs[i];
        if (!D::plain && v >= INC_COMPOSED_MIN && st->compose_tab && st->compose_mode == 1)
            [[unlikely]] {
            const compose_entry* row = find_composed(st, v);
            if (row == nullptr) continue;
            const uint32_t n = row->seq_len < 4 ? row->seq_len : 4;
            for (uint32_t k = 0; k < n; ++k) {
                const int r = D::output(st, row->seq[k], reinterpret_cast<unsigned char*>(*outbuf),
                                        *outbytesleft);
                if (r <= 0) goto undo;
                *outbuf += r;
                *outbytesleft -= static_cast<size_t>(r);
            }
            continue;
        }
        {
            const int r =
                D::output(st, v, reinterpret_cast<unsigned char*>(*outbuf), *outbytesleft);
            if (r <= 0) goto undo;
            *outbuf += r;
            *outbytesleft -= static_cast<size_t>(r);
        }
    }
    return;
undo:
    *outbuf = saved_out;
    *outbytesleft = saved_left;
    D::restore(st);
}

// Source incs -> target incs through UCS-4 (or direct_conv); used for
// pending restoration and composition values, which always map.
template <class S, class D>
inline int incs_to_incs(conv_state* st, uint32_t* dst, int32_t* dst_len, const uint32_t* incs,
                        int32_t len) {
    *dst_len = 0;
    int32_t produced = 0;
    for (int32_t i = 0; i < len / 4; ++i) {
        if (st->direct_conv) {
            const int ret_len = st->direct_conv(dst + produced / 4, incs[i]);
            assert(ret_len > 0);
            (void)ret_len;
            produced += 4;
        } else {
            uint32_t ucs4[UCS4_MAX];
            int32_t ucs4_len = 0;
            int ret_len = S::to_ucs4(st, ucs4, &ucs4_len, incs[i]);
            assert(ret_len > 0);
            ret_len = D::from_ucs4(st, dst + produced / 4, ucs4, ucs4_len);
            // A value the target cannot map becomes its replacement word.
            if (ret_len <= 0 && st->to_enc->non_id_chars_len >= 4) {
                dst[produced / 4] = st->to_enc->non_id_chars[0];
                ret_len = 4;
            }
            produced += ret_len > 0 ? ret_len & ~3 : 0;
        }
    }
    *dst_len = produced;
    return 1;
}

inline void copy_replacement(conv_state* st, uint32_t* dst, int32_t* dst_len);

// The hex form of nbytes source bytes: for each byte, the four prefix
// characters and two upper-case hex digits, mapped into the target. A
// target without those letters or digits gets its replacement instead.
template <class D>
inline void replace_with_hex_string(conv_state* st, uint32_t* dst, int32_t* dst_len,
                                    const unsigned char* bytes, size_t nbytes, int kind) {
    const uint32_t* prefix =
        kind ? GENERIC_NON_ID_UCS4_REPLACE_PREFIX : GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX;
    uint32_t mapped[4];
    for (int i = 0; i < 4; ++i)
        if (D::from_ucs4(st, &mapped[i], &prefix[i], 4) != sizeof(unsigned))
            return copy_replacement(st, dst, dst_len);
    // The staging area holds the form of at most HEX_MAX_BYTES bytes.
    if (nbytes > static_cast<size_t>(HEX_MAX_BYTES)) nbytes = HEX_MAX_BYTES;
    uint32_t* p = dst;
    for (size_t k = 0; k < nbytes; ++k) {
        std::memcpy(p, mapped, sizeof(mapped));
        p += 4;
        const uint32_t hi = static_cast<unsigned char>(HEX_DIGITS[bytes[k] >> 4]);
        const uint32_t lo = static_cast<unsigned char>(HEX_DIGITS[bytes[k] & 0xF]);
        if (D::from_ucs4(st, p++, &hi, 4) != sizeof(unsigned) ||
            D::from_ucs4(st, p++, &lo, 4) != sizeof(unsigned))
            return copy_replacement(st, dst, dst_len);
    }
    *dst_len = static_cast<int32_t>(24 * nbytes);
}

// The bytes a hex form covers: the reader's raw-byte record if it has one,
// else the bytes the read counted.
template <class D>
inline void hex_form_of_char(conv_state* st, uint32_t* dst, int32_t* dst_len,
                             const unsigned char* src, size_t nbytes, int kind) {
    if (st->raw_len > 0) {
        const size_t n = st->raw_len < sizeof(st->raw_bytes) ? st->raw_len : sizeof(st->raw_bytes);
        replace_with_hex_string<D>(st, dst, dst_len, st->raw_bytes, n, kind);
    } else {
        replace_with_hex_string<D>(st, dst, dst_len, src, nbytes, kind);
    }
}

// Copies the target's replacement characters (as they are) into the staging area.
inline void copy_replacement(conv_state* st, uint32_t* dst, int32_t* dst_len) {
    uint32_t len = st->to_enc->non_id_chars_len & ~3u;
    if (len > STAGING_MAX * 4) len = STAGING_MAX * 4;
    std::memcpy(dst, st->to_enc->non_id_chars, len);
    *dst_len = static_cast<int32_t>(len);
}

// Offers a non-identical character to the transliteration library. True
// when the staging area holds its result; false: use the replacement.
template <class D>
inline bool transliterate(conv_state* st, uint32_t* dst, int32_t* dst_len, const uint32_t* ucs4,
                          int32_t ucs4_len) {
    uint32_t result[TRANSLIT_MAX_BYTES / 4];
    uint32_t n = 0;
    if (st->translit_fn(result, &n, ucs4, static_cast<uint32_t>(ucs4_len)) == 0) return false;
    // A length the result area cannot hold, or not whole values, is not trusted.
    if (n > TRANSLIT_MAX_BYTES || n % 4 != 0) return false;
    *dst_len = 0;
    if (n == 0) return true;
    int32_t r = static_cast<int32_t>(n);
    int32_t pos = 0;  // bytes of the result converted
    uint32_t* d = dst;
    while (r > 0 && d < dst + STAGING_MAX) {
        const int ret = D::from_ucs4(st, d, result + pos / 4, r);
        if (ret <= 0) return false;
        pos += ret & ~3;
        r -= ret;
        ++d;
        if (pos >= static_cast<int32_t>(n) && r > 0) return false;
    }
    *dst_len = static_cast<int32_t>((d - dst) * 4);
    return true;
}

template <class D>
inline int process_non_identical(conv_state* st, uint32_t* dst, int32_t* dst_len,
                                 const unsigned char* bytes, size_t nbytes, const uint32_t* ucs4,
                                 int32_t ucs4_len) {
    *dst_len = 0;
    st->nonid_count += static_cast<uint32_t>(nbytes);
    const uint32_t b = st->behavior;
    if (b & BHV_NON_ID_DISCARD) return 1;
    if (b & BHV_NON_ID_HEX) {
        hex_form_of_char<D>(st, dst, dst_len, bytes, nbytes, 1);
        return 1;
    }
    if ((b & BHV_NON_ID_TRANSLIT) && st->translit_fn && ucs4_len > 0) {
        if (transliterate<D>(st, dst, dst_len, ucs4, ucs4_len)) return 1;
    }
    copy_replacement(st, dst, dst_len);
    return 1;
}

// The illegal-input policies in their order of precedence. True when one
// handled the character (then _errno is 0 and the staging area is filled).
template <class D>
inline bool handle_illegal(conv_state* st, uint32_t* dst, int32_t* dst_len,
                           const unsigned char* src, size_t nbytes) {
    const uint32_t b = st->behavior;
    if (b & BHV_ILLEGAL_DISCARD) {
        *dst_len = 0;
    } else if (b & BHV_SUBSTITUTE_INVALID) {
        // The words are the target's own codes (U+FFFD for UTF-8, 0x6F for
        // code page 935), as for a non-identical character.
        copy_replacement(st, dst, dst_len);
    } else if (b & BHV_ILLEGAL_HEX) {
        hex_form_of_char<D>(st, dst, dst_len, src, nbytes, 0);
    } else {
        return false;
    }
    st->_errno = 0;
    return true;
}

enum restore_result { RESTORE_COMPLETE, RESTORE_PENDING, RESTORE_NOT_SEQUENCE, RESTORE_E2BIG };

// Writes pending source values as ordinary characters (all or nothing).
template <class S, class D>
inline void write_pending(conv_state* st, const uint32_t* values, int32_t count, char** outbuf,
                          size_t* outbytesleft) {
    if (st->from_enc == st->to_enc) {
        generic_output_str<D>(st, values, count * 4, outbuf, outbytesleft);
    } else {
        uint32_t staged[STAGING_MAX];
        int32_t len = 0;
        incs_to_incs<S, D>(st, staged, &len, values, count * 4);
        generic_output_str<D>(st, staged, len, outbuf, outbytesleft);
    }
}

// The hex restoration step: matches "IL--xx" / "NI--xx" in the source's own
// codes at src, possibly continuing a sequence begun in an earlier call.
template <class S, class D>
inline restore_result restore_step(conv_state* st, const unsigned char*& src, size_t& src_len,
                                   const char** inbuf, size_t* inbytesleft, char** outbuf,
                                   size_t* outbytesleft) {
    const encoding_desc* from = st->from_enc;
    const uint32_t b = st->behavior;
    const int32_t k = st->restore_len;
    int32_t i = k;
    for (;;) {
        uint32_t v = INC_NONE;
        const size_t n = S::read_plain(st, src, src_len, &v);
        st->restore_buf[i] = v;
        bool continues = false;
        if (st->_errno == 0 && n > 0) {
            const uint32_t first = st->restore_buf[0];
            const uint32_t* prefix = nullptr;
            if ((b & BHV_NON_ID_RESTORE) && from->non_id_prefix[0] == first)
                prefix = from->non_id_prefix;
            if ((b & BHV_ILLEGAL_RESTORE) && from->illegal_prefix[0] == first)
                prefix = from->illegal_prefix;
            if (prefix) continues = i < 4 ? v == prefix[i] : from->hex_value(v) != -1;
        }
        if (!continues) break;
        src += n;
        src_len -= n;
        ++i;
        st->restore_len = i;
        if (i == 6) {
            const int i0 = from->hex_value(st->restore_buf[4]);
            const int i1 = from->hex_value(st->restore_buf[5]);
            assert(i0 != -1 && i1 != -1);
            const unsigned char byte = static_cast<unsigned char>(16 * i0 + i1);  // toDecml
            **outbuf = static_cast<char>(byte);
            ++*outbuf;
            --*outbytesleft;
            // A target policy may follow the byte with its shift state.
            if constexpr (requires { D::restored_byte(st, byte); }) D::restored_byte(st, byte);
            st->restored = 1;
            *inbuf = reinterpret_cast<const char*>(src);
            *inbytesleft = src_len;
            st->restore_len = 0;
            return RESTORE_COMPLETE;
        }
        if (src_len == 0) {
            *inbuf = reinterpret_cast<const char*>(src);
            *inbytesleft = 0;
            return RESTORE_PENDING;
        }
    }
    // Not a sequence: values pending from earlier calls become text.
    st->_errno = 0;
    if (k > 0) {
        st->restore_len = k;
        write_pending<S, D>(st, st->restore_buf, k, outbuf, outbytesleft);
        if (st->_errno == E2BIG) return RESTORE_E2BIG;
    }
    S::restore(st);
    src = reinterpret_cast<const unsigned char*>(*inbuf);
    src_len = *inbytesleft;
    st->_errno = 0;
    st->restore_len = 0;
    return RESTORE_NOT_SEQUENCE;
}

// The loop, once with the restoration step (Restoring) and once without,
// so that the usual case does not test for it per character.
template <class S, class D, bool Restoring>
size_t convert_loop(conv_state* st, const char** caller_inbuf, size_t* caller_inbytesleft,
                    char** caller_outbuf, size_t* caller_outbytesleft) {
    st->nonid_count = 0;
    st->_errno = 0;
    errno = 0;

    // The caller's pointers and counts are worked on in local copies (which
    // output stores cannot alias) and handed back when the call ends.
    const char* in_pos = *caller_inbuf;
    size_t in_left = *caller_inbytesleft;
    char* out_pos = *caller_outbuf;
    size_t out_left = *caller_outbytesleft;
    const char** const inbuf = &in_pos;
    size_t* const inbytesleft = &in_left;
    char** const outbuf = &out_pos;
    size_t* const outbytesleft = &out_left;

    uint32_t staging[STAGING_MAX];
    uint32_t ucs4[UCS4_MAX];
    size_t src_len = *inbytesleft;

    // Settings that nothing changes during a call, read once.
    const bool whole_buffer = st->via_iconvstr;
    constexpr bool plain = S::plain && D::plain;
    const bool same_encoding = !plain && st->from_enc == st->to_enc;
    const direct_conv_fn_t direct_conv = plain ? nullptr : st->direct_conv;
    // Pending composition values as at the start of the current character: a
    // character that is left unconsumed must leave them as they were.
    const bool composing = !plain && st->compose_tab && st->compose_mode == 0;
    uint32_t compose_saved[4];
    std::memcpy(compose_saved, st->compose_buf, sizeof compose_saved);
    uint32_t compose_saved_len = st->compose_len;

    if (*inbytesleft != 0 && *outbytesleft != 0) {
        for (;;) {
            const unsigned char* src = reinterpret_cast<const unsigned char*>(*inbuf);
            uint32_t inc = INC_NONE;
            int32_t stage_len = 0;
            int32_t ucs4_len = 0;
            size_t nbytes;

            S::save(st);
            if (composing) [[unlikely]] {
                std::memcpy(compose_saved, st->compose_buf, sizeof compose_saved);
                compose_saved_len = st->compose_len;
            }
            if constexpr (Restoring) {
                // Through copies, so that the position variables never have
                // their address taken and stay in registers on the usual path.
                const unsigned char* r_src = src;
                size_t r_src_len = src_len;
                const char* r_in = in_pos;
                size_t r_in_left = in_left;
                char* r_out = out_pos;
                size_t r_out_left = out_left;
                const restore_result r = restore_step<S, D>(st, r_src, r_src_len, &r_in, &r_in_left,
                                                            &r_out, &r_out_left);
                src = r_src;
                src_len = r_src_len;
                in_pos = r_in;
                in_left = r_in_left;
                out_pos = r_out;
                out_left = r_out_left;
                if (r == RESTORE_COMPLETE) goto next_pass;
                if (r != RESTORE_NOT_SEQUENCE) break;
            }

            nbytes = S::read(st, src, src_len, &inc);
            if (st->_errno != 0) [[unlikely]]
                goto read_error;

            if (inc == INC_NUL) [[unlikely]] {
                if (whole_buffer) {
                    if (!(st->behavior & BHV_SKIP_NUL)) break;  // NUL ends the buffer, unconsumed
                } else {
                    staging[0] = 0;
                    stage_len = 4;
                }
            } else if (inc == INC_NONE) [[unlikely]] {
                goto advance_keep_raw;
            } else if (same_encoding) [[unlikely]] {
                staging[0] = inc;
                stage_len = 4;
            } else if (direct_conv) [[unlikely]] {
                const int r = direct_conv(staging, inc);
                if (r == -1) goto illegal;
                if (r == 0) {
                    if (S::to_ucs4(st, ucs4, &ucs4_len, inc) <= 0) ucs4_len = 0;
                    goto non_identical;
                }
                stage_len = 4;
            } else {
                if (S::to_ucs4(st, ucs4, &ucs4_len, inc) <= 0) [[unlikely]]
                    goto illegal;
                const int r = D::from_ucs4(st, staging, ucs4, ucs4_len);
                if (r <= 0) [[unlikely]]
                    goto non_identical;
                stage_len = r;
            }
            goto write;

        illegal:
            if (!handle_illegal<D>(st, staging, &stage_len, src, nbytes)) {
                st->_errno = EILSEQ;
                break;
            }
            goto write;

        non_identical:
            process_non_identical<D>(st, staging, &stage_len, src, nbytes, ucs4, ucs4_len);
            goto write;

        read_error : {
            const int err = st->_errno;
            if (!(err == EILSEQ || (err == EINVAL && whole_buffer))) break;
            if (!handle_illegal<D>(st, staging, &stage_len, src, nbytes)) break;
            generic_output_str<D>(st, staging, stage_len, outbuf, outbytesleft);
            if (st->_errno == E2BIG) break;
            if (err == EINVAL) nbytes = *inbytesleft;  // the cut-off rest of the buffer
            goto advance;
        }

        write:
            generic_output_str<D>(st, staging, stage_len, outbuf, outbytesleft);
            if (st->_errno == E2BIG) [[unlikely]]
                break;

        advance:
            st->raw_len = 0;
        advance_keep_raw:
            *inbuf += nbytes;
            *inbytesleft -= nbytes;
            src_len = *inbytesleft;
        next_pass:
            __attribute__((unused));  // taken only by the restoration step
            if (src_len > 0 && *outbytesleft > 0) continue;
            break;
        }
    }

    *caller_inbuf = in_pos;
    *caller_inbytesleft = in_left;
    *caller_outbuf = out_pos;
    *caller_outbytesleft = out_left;

    if (st->_errno != 0) {
        S::restore(st);
        if (composing) {
            std::memcpy(st->compose_buf, compose_saved, sizeof compose_saved);
            st->compose_len = compose_saved_len;
        }
        errno = st->_errno;
        return static_cast<size_t>(-1);
    }
    if (*inbytesleft > 0 && *outbytesleft == 0) {
        st->_errno = E2BIG;
        errno = E2BIG;
        return static_cast<size_t>(-1);
    }
    return st->nonid_count;
}

// The conversion call with input (st, inbuf and *inbuf not null).
template <class S, class D>
size_t convert(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
               size_t* outbytesleft) {
    if (st->behavior & (BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE))
        return convert_loop<S, D, true>(st, inbuf, inbytesleft, outbuf, outbytesleft);
    return convert_loop<S, D, false>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace gi
