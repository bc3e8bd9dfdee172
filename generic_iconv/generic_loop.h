// The conversion loop of the engine, written once over two policies:
//   S (source): save/restore, read, read_plain, to_ucs4
//   D (target): save/restore, output, from_ucs4
// and their constant `plain` (see direct_loop_serves below).
// generic_source / generic_target call through the converter's descriptors;
// direct_source / direct_target call one encoding's operations directly,
// for the loop of a pairing (generic_pairing). Behaviour is the same either way.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "encoding_common.h"
#include "generic_iconv.h"

namespace gi {

// Hex form of one source byte: the four prefix characters ("IL--" or
// "NI--") and two hex digits, one value each.
constexpr int HEX_PREFIX_CHARS = 4;
constexpr int HEX_FORM_CHARS = HEX_PREFIX_CHARS + 2;
constexpr int HEX_FORM_BYTES = HEX_FORM_CHARS * VALUE_BYTES;

// Staging area: the target incs of one character. The longest content is a
// hex form, HEX_FORM_CHARS values per source byte.
constexpr int STAGING_MAX = 128;
constexpr int HEX_MAX_BYTES = STAGING_MAX / HEX_FORM_CHARS;  // 21
// UCS-4 values of one source character.
constexpr int UCS4_MAX = 16;
// Result area of the transliteration library: 11 UCS-4 values.
constexpr uint32_t TRANSLIT_MAX_BYTES = 44;

ICV_HIDDEN extern const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[HEX_PREFIX_CHARS];
ICV_HIDDEN extern const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[HEX_PREFIX_CHARS];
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

// Direct-call policies over one encoding's list of operations E (its
// `..._source` / `..._target` struct in the encoding's header): save and
// restore of its private block (nullptr: nothing to keep), read / output,
// to_ucs4 / from_ucs4, the same functions as its descriptor's slots.
template <class E>
struct direct_source {
    static constexpr bool plain = true;
    static void save(conv_state* st) {
        if constexpr (!std::is_null_pointer_v<decltype(E::save)>) E::save(st->from_enc_udata);
    }
    static void restore(conv_state* st) {
        if constexpr (!std::is_null_pointer_v<decltype(E::restore)>) E::restore(st->from_enc_udata);
    }
    ICV_ALWAYS_INLINE static size_t read_plain(conv_state* st, const unsigned char* p, size_t n,
                                               uint32_t* inc) {
        return E::read(st, p, n, inc);
    }
    ICV_ALWAYS_INLINE static size_t read(conv_state* st, const unsigned char* p, size_t n,
                                         uint32_t* inc) {
        return E::read(st, p, n, inc);
    }
    static int to_ucs4(conv_state*, uint32_t* out, int32_t* out_len, uint32_t inc) {
        return E::to_ucs4(out, out_len, inc);
    }
};

template <class E>
struct direct_target {
    static constexpr bool plain = true;
    static void save(conv_state* st) {
        if constexpr (!std::is_null_pointer_v<decltype(E::save)>) E::save(st->to_enc_udata);
    }
    static void restore(conv_state* st) {
        if constexpr (!std::is_null_pointer_v<decltype(E::restore)>) E::restore(st->to_enc_udata);
    }
    static int output(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
        return E::output(st, inc, dst, room);
    }
    static int from_ucs4(conv_state*, uint32_t* out, const uint32_t* ucs4, int32_t len) {
        return E::from_ucs4(out, ucs4, len);
    }
    // A byte the restoration step wrote straight into the output: told to an
    // encoding whose list has restored_byte (its writer keeps a shift state).
    static void restored_byte(conv_state* st, unsigned char byte) {
        if constexpr (requires { E::restored_byte; }) E::restored_byte(st, byte);
    }
};

// When a converter may take its pairing's direct-call loop. That loop's
// policies are `plain`: they call the pairing's two encodings, read and
// write plain characters, and leave out the tests for wide characters, a
// direct converter, a composition table and one descriptor on both sides.
// So the converter must have exactly the pairing's descriptors and none of
// those; otherwise the descriptor loop serves it, with the same results.
inline bool direct_loop_serves(const conv_state* st, const generic_pairing& p) {
    return st->from_enc == p.from && st->to_enc == p.to && !st->from_wchar && !st->to_wchar &&
           !st->direct_conv && !st->compose_tab;
}

// Whether a converter's calls may convert whole runs of characters at once
// in front of the loop (a pairing's runs, runs_pairing): not when anything
// could tell them from the per-character loop (the engine's ENGINE_RUNS,
// derived in generic_derive_modes).
inline bool runs_may_serve(const conv_state* st) { return (st->engine_modes & ENGINE_RUNS) != 0; }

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

// Where a conversion call stands: the next input byte and the bytes left
// from it, the next output byte and the room left. The loop and its steps
// move it forward together; the loop can also start from a cursor that
// someone has already advanced to a character's end.
struct cursor {
    const unsigned char* in;
    size_t in_left;
    unsigned char* out;
    size_t out_left;

    void take(size_t n) {
        in += n;
        in_left -= n;
    }
    void put(size_t n) {
        out += n;
        out_left -= n;
    }
};

// Writes one target inc at the cursor; false when it did not go out.
template <class D>
ICV_ALWAYS_INLINE bool output_one(conv_state* st, uint32_t inc, cursor& c) {
    const int r = D::output(st, inc, c.out, c.out_left);
    if (r <= 0) return false;
    c.put(static_cast<size_t>(r));
    return true;
}

// True when writing inc means writing the sequence it composes.
template <class D>
ICV_ALWAYS_INLINE bool decomposes(const conv_state* st, uint32_t inc) {
    return !D::plain && inc >= INC_COMPOSED_MIN && st->compose_tab && st->compose_mode == 1;
}

// Writes len/4 target incs, all of them or none (E2BIG in _errno when the
// stop was for lack of room). A write that fails without E2BIG drops the
// whole group silently.
template <class D>
ICV_ALWAYS_INLINE void generic_output_str(conv_state* st, const uint32_t* incs, int32_t len,
                                          cursor& c) {
    D::save(st);
    // One plain value, the usual case: nothing earlier to take back.
    if (len == 4 && !decomposes<D>(st, incs[0])) {
        if (!output_one<D>(st, incs[0], c)) D::restore(st);
        return;
    }
    const cursor start = c;
    for (int32_t i = 0; i < len / 4; ++i) {
        bool written = true;
        if (decomposes<D>(st, incs[i])) [[unlikely]] {
            // A composed value without a row writes nothing.
            if (const compose_entry* row = find_composed(st, incs[i])) {
                const uint32_t n = row->seq_len < 4 ? row->seq_len : 4;
                for (uint32_t k = 0; k < n && written; ++k)
                    written = output_one<D>(st, row->seq[k], c);
            }
        } else {
            written = output_one<D>(st, incs[i], c);
        }
        if (!written) {
            c = start;
            D::restore(st);
            return;
        }
    }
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
    uint32_t mapped[HEX_PREFIX_CHARS];
    for (int i = 0; i < HEX_PREFIX_CHARS; ++i)
        if (D::from_ucs4(st, &mapped[i], &prefix[i], VALUE_BYTES) != VALUE_BYTES)
            return copy_replacement(st, dst, dst_len);
    // The staging area holds the form of at most HEX_MAX_BYTES bytes.
    if (nbytes > static_cast<size_t>(HEX_MAX_BYTES)) nbytes = HEX_MAX_BYTES;
    uint32_t* p = dst;
    for (size_t k = 0; k < nbytes; ++k) {
        std::memcpy(p, mapped, sizeof(mapped));
        p += HEX_PREFIX_CHARS;
        const uint32_t hi = static_cast<unsigned char>(HEX_DIGITS[bytes[k] >> 4]);
        const uint32_t lo = static_cast<unsigned char>(HEX_DIGITS[bytes[k] & 0xF]);
        if (D::from_ucs4(st, p++, &hi, VALUE_BYTES) != VALUE_BYTES ||
            D::from_ucs4(st, p++, &lo, VALUE_BYTES) != VALUE_BYTES)
            return copy_replacement(st, dst, dst_len);
    }
    *dst_len = static_cast<int32_t>(HEX_FORM_BYTES * nbytes);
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

enum restore_result {
    RESTORE_COMPLETE,
    RESTORE_PENDING,
    RESTORE_NOT_SEQUENCE,
    RESTORE_PENDING_TEXT,
    RESTORE_E2BIG
};

// Writes pending source values as ordinary characters (all or nothing).
template <class S, class D>
ICV_ALWAYS_INLINE void write_pending(conv_state* st, const uint32_t* values, int32_t count,
                                     cursor& c) {
    if (st->from_enc == st->to_enc) {
        generic_output_str<D>(st, values, count * 4, c);
    } else {
        uint32_t staged[STAGING_MAX];
        int32_t len = 0;
        incs_to_incs<S, D>(st, staged, &len, values, count * 4);
        generic_output_str<D>(st, staged, len, c);
    }
}

// Whether value v at index i continues the sequence that restore_buf[0]
// begins, for the prefixes the behaviour restores.
inline bool continues_sequence(const conv_state* st, int32_t i, uint32_t v) {
    const encoding_desc* from = st->from_enc;
    const uint32_t first = i == 0 ? v : st->restore_buf[0];
    const uint32_t* prefix = nullptr;
    if ((st->behavior & BHV_NON_ID_RESTORE) && from->non_id_prefix[0] == first)
        prefix = from->non_id_prefix;
    if ((st->behavior & BHV_ILLEGAL_RESTORE) && from->illegal_prefix[0] == first)
        prefix = from->illegal_prefix;
    if (!prefix) return false;
    return i < HEX_PREFIX_CHARS ? v == prefix[i] : from->hex_value(v) != -1;
}

// The hex restoration step, before each character: matches "IL--xx" /
// "NI--xx" in the source's own codes at the cursor, possibly continuing a
// sequence begun in an earlier call. A whole sequence is consumed and its
// byte written; one cut by the end of the input (shift bytes at the end
// included, which one call would read with the character after them) is
// consumed and stays pending. When the values pending from earlier calls
// do not go on into a sequence, the first of them is written as text and
// the step is tried again from the next (as one call tries each character
// in turn: "NI" then "L--41" restores "IL--41"). Anything else leaves the
// input where it was.
template <class S, class D>
ICV_ALWAYS_INLINE restore_result restore_step(conv_state* st, cursor& c) {
    const int32_t k = st->restore_len;
    const unsigned char* src = c.in;
    size_t src_len = c.in_left;
    int32_t i = k;
    // Values pending from earlier calls began a sequence; once the first has
    // gone as text (or the behaviour changed) they may begin none.
    bool broken = false;
    for (int32_t j = 0; j < k && !broken; ++j)
        broken = !continues_sequence(st, j, st->restore_buf[j]);
    while (!broken) {
        uint32_t v = INC_NONE;
        const size_t n = S::read_plain(st, src, src_len, &v);
        if (st->_errno == 0 && n > 0 && v == INC_NONE && n == src_len && i > 0) {
            // Shift bytes alone at the end inside a begun sequence. They are
            // read again from the state after the values before them (read
            // again too), as the loop reads shift bytes alone after a
            // character: the state they keep for the hex form of the
            // character after them is then the one after those values.
            S::restore(st);
            for (const unsigned char* p = c.in; p < src;) {
                uint32_t again = INC_NONE;
                p += S::read_plain(st, p, c.in_left - static_cast<size_t>(p - c.in), &again);
            }
            S::save(st);
            S::read_plain(st, src, src_len, &v);
            c.in = src + n;
            c.in_left = 0;
            return RESTORE_PENDING;
        }
        if (!(st->_errno == 0 && n > 0 && continues_sequence(st, i, v))) break;
        st->restore_buf[i] = v;
        src += n;
        src_len -= n;
        ++i;
        st->restore_len = i;
        if (i == HEX_FORM_CHARS) {
            const encoding_desc* from = st->from_enc;
            const int i0 = from->hex_value(st->restore_buf[HEX_PREFIX_CHARS]);
            const int i1 = from->hex_value(st->restore_buf[HEX_PREFIX_CHARS + 1]);
            assert(i0 != -1 && i1 != -1);
            const unsigned char byte = static_cast<unsigned char>(16 * i0 + i1);
            *c.out = byte;
            c.put(1);
            c.in = src;
            c.in_left = src_len;
            // A direct-call target follows the byte with its shift state (a
            // descriptor has no member for it).
            if constexpr (requires { D::restored_byte(st, byte); }) D::restored_byte(st, byte);
            st->restored = 1;
            st->restore_len = 0;
            return RESTORE_COMPLETE;
        }
        if (src_len == 0) {
            c.in = src;
            c.in_left = 0;
            return RESTORE_PENDING;
        }
    }
    // Not a sequence: the input is read again from where it was.
    S::restore(st);
    st->_errno = 0;
    st->restore_len = k;
    if (k == 0) return RESTORE_NOT_SEQUENCE;
    // The first value pending from earlier calls becomes text.
    write_pending<S, D>(st, st->restore_buf, 1, c);
    if (st->_errno == E2BIG) return RESTORE_E2BIG;
    for (int32_t j = 1; j < k; ++j) st->restore_buf[j - 1] = st->restore_buf[j];
    st->restore_len = k - 1;
    return RESTORE_PENDING_TEXT;
}

// What the mapping of one source inc into the staging area came to.
enum class mapping { staged, non_identical, illegal };

// Maps inc through the direct converter or through UCS-4. For a
// non-identical character, ucs4/ucs4_len hold its UCS-4 form (or 0 values).
template <class S, class D>
ICV_ALWAYS_INLINE mapping map_char(conv_state* st, direct_conv_fn_t direct_conv, uint32_t inc,
                                   uint32_t* staging, int32_t& stage_len, uint32_t* ucs4,
                                   int32_t& ucs4_len) {
    if (direct_conv) [[unlikely]] {
        const int r = direct_conv(staging, inc);
        if (r == -1) return mapping::illegal;
        if (r == 0) {
            if (S::to_ucs4(st, ucs4, &ucs4_len, inc) <= 0) ucs4_len = 0;
            return mapping::non_identical;
        }
        stage_len = 4;
        return mapping::staged;
    }
    if (S::to_ucs4(st, ucs4, &ucs4_len, inc) <= 0) [[unlikely]]
        return mapping::illegal;
    const int r = D::from_ucs4(st, staging, ucs4, ucs4_len);
    if (r <= 0) [[unlikely]]
        return mapping::non_identical;
    stage_len = r;
    return mapping::staged;
}

// The loop, once with the restoration step (Restoring) and once without,
// so that the usual case does not test for it per character.
//
// Each pass converts the character at the cursor: read it, map it into the
// staging area, write that all or nothing, step over the character. The
// call ends when the input or the room runs out, or at the first of:
//   - no room for a character's output: E2BIG, the character stays unread;
//   - illegal input that no policy takes: EILSEQ, the character stays unread;
//   - a cut character (the input ends inside it): EINVAL, left for the next
//     call; in whole-buffer mode there is no next call, so it is illegal
//     input running to the end of the buffer;
//   - NUL in whole-buffer mode without BHV_SKIP_NUL: the end of the text,
//     left unread, no error;
//   - restoration: a sequence cut by the end of the input, consumed and kept
//     pending (no error), or no room for values pending from an earlier call.
// After an error the source state and the pending composition values are
// those from before the character.
template <class S, class D, bool Restoring>
size_t convert_loop(conv_state* st, cursor& caller) {
    st->nonid_count = 0;
    st->_errno = 0;
    errno = 0;

    // A local copy, which output stores cannot alias: the positions stay in
    // registers, and go back to the caller when the call ends.
    cursor c = caller;
    uint32_t staging[STAGING_MAX];
    uint32_t ucs4[UCS4_MAX];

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

    while (c.in_left != 0 && c.out_left != 0) {
        S::save(st);
        if (composing) [[unlikely]] {
            std::memcpy(compose_saved, st->compose_buf, sizeof compose_saved);
            compose_saved_len = st->compose_len;
        }
        if constexpr (Restoring) {
            const restore_result r = restore_step<S, D>(st, c);
            // One restored byte written, or one pending value as text.
            if (r == RESTORE_COMPLETE || r == RESTORE_PENDING_TEXT) continue;
            if (r != RESTORE_NOT_SEQUENCE) break;  // sequence kept pending, or no room
        }

        uint32_t inc = INC_NONE;
        int32_t stage_len = 0;
        int32_t ucs4_len = 0;
        size_t nbytes = S::read(st, c.in, c.in_left, &inc);
        if (st->_errno != 0) [[unlikely]] {
            const int err = st->_errno;
            if (!(err == EILSEQ || (err == EINVAL && whole_buffer))) break;  // cut character
            if (!handle_illegal<D>(st, staging, &stage_len, c.in, nbytes))
                break;  // illegal input (or a cut character in whole-buffer mode)
            if (err == EINVAL) nbytes = c.in_left;  // the cut character runs to the end
        } else if (inc == INC_NUL) [[unlikely]] {
            if (whole_buffer) {
                if (!(st->behavior & BHV_SKIP_NUL)) break;  // NUL: the end of the text
            } else {
                staging[0] = 0;
                stage_len = 4;
            }
        } else if (inc == INC_NONE) [[unlikely]] {
            // Only shift bytes: nothing to write, and their raw-byte record
            // stays for the character after them.
            c.take(nbytes);
            continue;
        } else if (same_encoding) [[unlikely]] {
            staging[0] = inc;
            stage_len = 4;
        } else {
            const mapping m =
                map_char<S, D>(st, direct_conv, inc, staging, stage_len, ucs4, ucs4_len);
            if (m == mapping::non_identical) [[unlikely]] {
                process_non_identical<D>(st, staging, &stage_len, c.in, nbytes, ucs4, ucs4_len);
            } else if (m == mapping::illegal) [[unlikely]] {
                if (!handle_illegal<D>(st, staging, &stage_len, c.in, nbytes)) {
                    st->_errno = EILSEQ;
                    break;  // illegal input
                }
            }
        }

        generic_output_str<D>(st, staging, stage_len, c);
        if (st->_errno == E2BIG) break;  // no room
        st->raw_len = 0;
        c.take(nbytes);
    }
    caller = c;

    if (st->_errno != 0) {
        S::restore(st);
        if (composing) {
            std::memcpy(st->compose_buf, compose_saved, sizeof compose_saved);
            st->compose_len = compose_saved_len;
        }
        errno = st->_errno;
        return static_cast<size_t>(-1);
    }
    if (c.in_left > 0 && c.out_left == 0) {
        st->_errno = E2BIG;
        errno = E2BIG;
        return static_cast<size_t>(-1);
    }
    return st->nonid_count;
}

// The conversion call with input, on a cursor.
template <class S, class D>
size_t convert(conv_state* st, cursor& c) {
    if (st->engine_modes & ENGINE_RESTORING) return convert_loop<S, D, true>(st, c);
    return convert_loop<S, D, false>(st, c);
}

// The conversion call with input (st, inbuf and *inbuf not null).
template <class S, class D>
size_t convert(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
               size_t* outbytesleft) {
    cursor c{reinterpret_cast<const unsigned char*>(*inbuf), *inbytesleft,
             reinterpret_cast<unsigned char*>(*outbuf), *outbytesleft};
    const size_t r = convert<S, D>(st, c);
    *inbuf = reinterpret_cast<const char*>(c.in);
    *inbytesleft = c.in_left;
    *outbuf = reinterpret_cast<char*>(c.out);
    *outbytesleft = c.out_left;
    return r;
}

// The pairing of two encodings, given by their operation lists (Source,
// Target) and descriptors, with its direct-call loop.
template <class Source, class Target>
constexpr generic_pairing direct_pairing(const encoding_desc* from, const encoding_desc* to) {
    return {from, to, convert<direct_source<Source>, direct_target<Target>>};
}

// The conversion call of a pairing with run kernels: Runs::convert first
// takes whole runs where that cannot be told apart (it checks
// runs_may_serve), and the direct-call loop goes on from the last character
// they converted.
template <class Runs, class Source, class Target>
size_t runs_then_loop(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                      size_t* outbytesleft) {
    Runs::convert(st, inbuf, inbytesleft, outbuf, outbytesleft);
    return convert<direct_source<Source>, direct_target<Target>>(st, inbuf, inbytesleft, outbuf,
                                                                 outbytesleft);
}

// The pairing of two encodings with a run subsystem (Runs) in front of its
// direct-call loop.
template <class Runs, class Source, class Target>
constexpr generic_pairing runs_pairing(const encoding_desc* from, const encoding_desc* to) {
    return {from, to, runs_then_loop<Runs, Source, Target>};
}

}  // namespace gi
