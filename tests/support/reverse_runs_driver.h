// Differential driver of the UTF-8 to code page 935 run kernels, shared by
// the fuzz target fuzz_reverse_runs (fuzz/fuzz_target.cpp) and the unit
// tests: the same input, cut into the same pieces with the same output
// rooms, goes through a converter on a run kernel and through one on the
// per-character loop; after every call everything a caller can see must be
// equal (result, errno, _errno, pointers, both state words of the writer,
// the raw-byte count, the output bytes and the canaries after the room).
// The first difference is returned as text (empty: none).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoding_common.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"
#include "utf8_cp935_runs.h"

namespace rel {

// A converter as the UTF-8 to code page 935 module opens it: with its
// pairing, so that calls take the run kernels and the direct-call loop.
struct reverse_runs_converter {
    conv_state* st;
    explicit reverse_runs_converter(uint32_t behavior, bool whole_buffer = false) {
        st = icv_open_pairing(&utf8_to_cp935_pairing);
        if (st == reinterpret_cast<conv_state*>(-1)) std::abort();
        st->behavior = behavior;
        st->via_iconvstr = whole_buffer;
        generic_derive_modes(st);  // as each conversion call does, for the kernel called alone
    }
    ~reverse_runs_converter() { _icv_close(st); }
    reverse_runs_converter(const reverse_runs_converter&) = delete;
    reverse_runs_converter& operator=(const reverse_runs_converter&) = delete;
};

// Everything one call leaves that a caller can see.
struct reverse_runs_seen {
    size_t ret, consumed, written;
    int err, st_errno;
    uint64_t writer_state;  // curr_states and saved_states
    uint32_t raw_len;
    std::vector<unsigned char> buffer;  // the room and the canaries after it
    bool pointers_agree;
    bool operator==(const reverse_runs_seen&) const = default;
};

constexpr size_t REVERSE_RUNS_CANARY = 16;

// One call on `path` (RUNS_OFF: the per-character loop) over a copy of the
// piece, so that nothing after it can be read unnoticed by the sanitizers.
inline reverse_runs_seen reverse_runs_call(int path, reverse_runs_converter& c,
                                           const unsigned char* in, size_t len, size_t room) {
    utf8_cp935_runs_force_path(path);
    std::vector<char> piece(in, in + len);
    std::vector<unsigned char> buffer(room + REVERSE_RUNS_CANARY, 0xA5);
    const char* ip = piece.data();
    size_t il = len;
    char* op = reinterpret_cast<char*>(buffer.data());
    size_t ol = room;
    errno = 12345;
    const size_t r = _generic_iconv(c.st, &ip, &il, &op, &ol);
    const int err = errno;
    utf8_cp935_runs_force_path(RUNS_AUTO);
    reverse_runs_seen s{r,
                        len - il,
                        room - ol,
                        err,
                        c.st->_errno,
                        0,
                        c.st->raw_len,
                        buffer,
                        ip == piece.data() + (len - il) &&
                            op == reinterpret_cast<char*>(buffer.data()) + (room - ol)};
    std::memcpy(&s.writer_state, c.st->to_enc_udata, sizeof s.writer_state);
    return s;
}

inline std::string describe(const reverse_runs_seen& s) {
    char b[200];
    std::snprintf(b, sizeof b,
                  "ret %zd err %d _errno %d consumed %zu written %zu writer %016llx raw %u",
                  static_cast<ssize_t>(s.ret), s.err, s.st_errno, s.consumed, s.written,
                  static_cast<unsigned long long>(s.writer_state), s.raw_len);
    return b;
}

// Behaviours of the fuzz layout's second byte (low 3 bits), then whole-buffer
// mode (bit 3) and the hex behaviour switched on every third call (bit 7).
inline constexpr uint32_t reverse_runs_behaviours[] = {0,
                                                       BHV_ILLEGAL_DISCARD,
                                                       BHV_SUBSTITUTE_INVALID,
                                                       BHV_NON_ID_DISCARD,
                                                       BHV_NON_ID_TRANSLIT,
                                                       BHV_ILLEGAL_HEX,
                                                       BHV_NON_ID_RESTORE | BHV_ILLEGAL_DISCARD,
                                                       BHV_SKIP_NUL | BHV_NON_ID_DISCARD};

// Input layout: [path][behaviour][cut seed][room seed] then the UTF-8 bytes.
inline std::string check_reverse_runs(const uint8_t* data, size_t size) {
    if (size < 4) return {};
    static const int paths[] = {RUNS_SCALAR, RUNS_AVX512};
    int path = paths[data[0] % 2];
    if (!utf8_cp935_runs_cpu_has(path)) path = RUNS_SCALAR;
    const uint32_t behavior = reverse_runs_behaviours[data[1] % 8];
    const bool whole_buffer = data[1] & 0x08;
    uint32_t cut = data[2] * 2654435761u + 1, room_seed = data[3] * 40503u + 7;
    const unsigned char* in = data + 4;
    const size_t n = size - 4;
    reverse_runs_converter fast(behavior, whole_buffer), slow(behavior, whole_buffer);
    size_t pos = 0;
    for (int calls = 0; pos < n && calls < 10000; ++calls) {
        cut = cut * 1103515245u + 12345u;
        room_seed = room_seed * 1103515245u + 12345u;
        // Pieces from one byte to all of the rest; rooms from one byte to plenty.
        const size_t left = n - pos;
        const size_t piece = (cut >> 16) % 4 == 0 ? left : 1 + (cut >> 8) % left;
        const size_t r = (room_seed >> 16) % 4;
        const size_t room = r == 0   ? 1 + (room_seed >> 8) % 8
                            : r == 1 ? 1 + (room_seed >> 8) % 300
                                     : 2 * piece + 8;
        const uint32_t bits =
            (data[1] & 0x80) && calls % 3 == 1 ? behavior | BHV_ILLEGAL_HEX : behavior;
        fast.st->behavior = slow.st->behavior = bits;
        const reverse_runs_seen a = reverse_runs_call(path, fast, in + pos, piece, room);
        const reverse_runs_seen b = reverse_runs_call(RUNS_OFF, slow, in + pos, piece, room);
        if (!a.pointers_agree)
            return "pointers and counts disagree at input offset " + std::to_string(pos);
        if (!(a == b))
            return "differs at input offset " + std::to_string(pos) + " (piece " +
                   std::to_string(piece) + ", room " + std::to_string(room) + ", path " +
                   std::to_string(path) + ", behaviour " + std::to_string(bits) +
                   ")\n  runs: " + describe(a) + "\n  loop: " + describe(b);
        if (a.consumed > 0) pos += a.consumed;
        else if (a.err != E2BIG) pos += 1;  // step over what does not convert
    }
    return {};
}

}  // namespace rel
