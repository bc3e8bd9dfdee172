// Differential driver of the run kernels, shared by the fuzz target
// fuzz_runs (fuzz/fuzz_target.cpp) and the unit test that replays its seeds: the same
// input, cut into the same pieces with the same output rooms, goes through a
// converter on a run kernel and through one on the per-character loop; after
// every call everything a caller can see must be equal (result, errno,
// _errno, pointers, the reader's state word, the raw-byte count, the output
// bytes and the canaries after the room). The first difference is returned
// as text (empty: none).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp935_utf8_runs.h"
#include "encoding_common.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"

namespace rel {

// Input layout: [path][behaviour][cut seed][room seed] then the code page 935
// bytes; behaviour: index into the table below, bit 7 toggles hex between calls.
inline std::string check_runs(const uint8_t* data, size_t size) {
    if (size < 4) return {};
    static const uint32_t behaviours[] = {0,
                                          BHV_ILLEGAL_DISCARD,
                                          BHV_SUBSTITUTE_INVALID,
                                          BHV_ILLEGAL_HEX,
                                          BHV_ILLEGAL_RESTORE | BHV_SUBSTITUTE_INVALID,
                                          BHV_NON_ID_DISCARD | BHV_ILLEGAL_DISCARD,
                                          BHV_SKIP_NUL,
                                          BHV_NON_ID_HEX};
    static const int paths[] = {RUNS_SCALAR, RUNS_AVX2, RUNS_AVX512};
    int path = paths[data[0] % 3];
    if (!cp935_runs_cpu_has(path)) path = RUNS_SCALAR;
    const uint32_t behavior = behaviours[data[1] % 8];
    uint32_t cut = data[2] * 2654435761u + 1, room_seed = data[3] * 40503u + 7;
    const unsigned char* in = data + 4;
    const size_t n = size - 4;

    struct Conv {
        conv_state* st;
        // Opened as the module opens them, with its pairing (and so its
        // direct-call loop, which the run kernels are part of).
        explicit Conv(uint32_t b) {
            st = _icv_open();
            if (st == reinterpret_cast<conv_state*>(-1)) std::abort();
            st->behavior = b;
        }
        ~Conv() { _icv_close(st); }
    } fast(behavior), slow(behavior);

    constexpr size_t canary = 8;
    size_t pos = 0;
    std::string fault;
    for (int calls = 0; pos < n && calls < 10000; ++calls) {
        cut = cut * 1103515245u + 12345u;
        room_seed = room_seed * 1103515245u + 12345u;
        // Pieces from one byte to all of the rest; rooms from one byte to plenty.
        const size_t left = n - pos;
        const size_t piece = (cut >> 16) % 4 == 0 ? left : 1 + (cut >> 8) % left;
        const size_t r = (room_seed >> 16) % 4;
        const size_t room = r == 0   ? 1 + (room_seed >> 8) % 8
                            : r == 1 ? 1 + (room_seed >> 8) % 300
                                     : 3 * piece + 8;
        std::vector<unsigned char> ob_fast(room + canary, 0xA5), ob_slow(room + canary, 0xA5);
        struct Seen {
            size_t ret, il, ol;
            int err, st_err;
            uint64_t state;
            uint32_t raw_len;
        } seen[2];
        // With the high bit of the behaviour byte, the hex behaviour goes on
        // and off between calls, as iconvctl may switch it.
        const uint32_t bits =
            (data[1] & 0x80) && calls % 3 == 1 ? behavior | BHV_ILLEGAL_HEX : behavior;
        fast.st->behavior = slow.st->behavior = bits;
        for (int k = 0; k < 2; ++k) {
            conv_state* st = k == 0 ? fast.st : slow.st;
            std::vector<unsigned char>& ob = k == 0 ? ob_fast : ob_slow;
            cp935_runs_force_path(k == 0 ? path : RUNS_OFF);
            std::vector<char> piece_copy(in + pos, in + pos + piece);
            const char* ip = piece_copy.data();
            size_t il = piece;
            char* op = reinterpret_cast<char*>(ob.data());
            size_t ol = room;
            errno = 0;
            const size_t ret = _generic_iconv(st, &ip, &il, &op, &ol);
            seen[k] = {ret, il, ol, errno, st->_errno, 0, st->raw_len};
            std::memcpy(&seen[k].state, st->from_enc_udata, sizeof(uint64_t));
            if (ip != piece_copy.data() + (piece - il) ||
                op != reinterpret_cast<char*>(ob.data()) + (room - ol))
                fault = "pointers and counts disagree";
        }
        cp935_runs_force_path(RUNS_AUTO);
        const Seen& a = seen[0];
        const Seen& b = seen[1];
        if (a.ret != b.ret || a.il != b.il || a.ol != b.ol || a.err != b.err ||
            a.st_err != b.st_err || a.state != b.state || a.raw_len != b.raw_len)
            fault = "result, errno, counts or state differ";
        else if (ob_fast != ob_slow) fault = "output bytes or canaries differ";
        if (!fault.empty())
            return fault + " at input offset " + std::to_string(pos) + " (piece " +
                   std::to_string(piece) + ", room " + std::to_string(room) + ", path " +
                   std::to_string(path) + ", behaviour " + std::to_string(behavior) + ")";
        const size_t consumed = piece - a.il;
        if (consumed > 0) pos += consumed;
        else if (a.err != E2BIG) pos += 1;  // step over what does not convert
    }
    return {};
}

}  // namespace rel
