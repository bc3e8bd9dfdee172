// Differential driver of the run kernels of both directions, shared by the
// fuzz targets fuzz_decode_runs and fuzz_encode_runs (fuzz/fuzz_target.cpp)
// and the unit tests (runs_test.cpp and the direction's tests): the same
// input, cut into the same pieces with the same output rooms, goes through
// a converter on the kernel under test and through one on the per-character
// loop; after every call everything a caller can see must be equal (result,
// errno, _errno, pointers and counts, both state words of the direction's
// encoding block, the raw-byte count, the output bytes and the canaries
// after the room). The first difference is returned as text (empty: none).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IBM-CP935-encode.h"
#include "IBM-CP935.h"
#include "UTF-8.h"
#include "decode_runs.h"
#include "encode_runs.h"
#include "encoding_common.h"
#include "generic_iconv.h"
#include "generic_loop.h"
#include "iconv_common_impl.h"

namespace rel {

// The encode pairing as its module's glue builds it (the glue itself is in
// the module only: the static core holds the decode glue).
inline constexpr generic_pairing encode_pairing =
    gi::runs_pairing<encode_runs::driver, utf8_source, cp935_target>(&utf8_desc,
                                                                     &cp935_encode_desc);

// The two directions as the driver sees them: the kernel choice, how a
// converter of the module's pairing is opened, which encoding block holds
// the state the runs leave, the output room that is always plenty per
// input byte, and the fuzz layout's behaviours and kernels.
struct decode_direction {
    static constexpr const char* name = "decode";
    using driver = decode_runs::driver;
    static runs_choice& choice() { return decode_runs::driver::choice; }
    static conv_state* open() { return _icv_open(); }
    static void* block(const conv_state* st) { return st->from_enc_udata; }
    static constexpr size_t plenty_per_byte = decode_runs::bounds.out_per_byte;
    static constexpr int paths[] = {RUNS_SCALAR, RUNS_AVX2, RUNS_AVX512};
    // Fuzz layout: the behaviour byte's low 3 bits index this table; its bit
    // 3 is not used.
    static constexpr uint32_t behaviours[8] = {0,
                                               BHV_ILLEGAL_DISCARD,
                                               BHV_SUBSTITUTE_INVALID,
                                               BHV_ILLEGAL_HEX,
                                               BHV_ILLEGAL_RESTORE | BHV_SUBSTITUTE_INVALID,
                                               BHV_NON_ID_DISCARD | BHV_ILLEGAL_DISCARD,
                                               BHV_SKIP_NUL,
                                               BHV_NON_ID_HEX};
    static constexpr uint8_t whole_buffer_bit = 0;
};

struct encode_direction {
    static constexpr const char* name = "encode";
    using driver = encode_runs::driver;
    static runs_choice& choice() { return encode_runs::driver::choice; }
    static conv_state* open() { return icv_open_pairing(&encode_pairing); }
    static void* block(const conv_state* st) { return st->to_enc_udata; }
    static constexpr size_t plenty_per_byte = encode_runs::bounds.out_per_byte;
    static constexpr int paths[] = {RUNS_SCALAR, RUNS_AVX512};
    // Fuzz layout: the low 3 bits index this table, bit 3 is whole-buffer mode.
    static constexpr uint32_t behaviours[8] = {0,
                                               BHV_ILLEGAL_DISCARD,
                                               BHV_SUBSTITUTE_INVALID,
                                               BHV_NON_ID_DISCARD,
                                               BHV_NON_ID_TRANSLIT,
                                               BHV_ILLEGAL_HEX,
                                               BHV_NON_ID_RESTORE | BHV_ILLEGAL_DISCARD,
                                               BHV_SKIP_NUL | BHV_NON_ID_DISCARD};
    static constexpr uint8_t whole_buffer_bit = 0x08;
};

inline const char* path_name(int p) {
    return p == RUNS_OFF      ? "loop"
           : p == RUNS_SCALAR ? "portable"
           : p == RUNS_AVX2   ? "avx2"
                              : "avx512";
}

// Forces a path of a direction for the calls of one scope.
template <class Dir>
struct forced_path {
    explicit forced_path(int p) : ok(Dir::choice().force(p)) {}
    ~forced_path() { Dir::choice().force(RUNS_AUTO); }
    forced_path(const forced_path&) = delete;
    forced_path& operator=(const forced_path&) = delete;
    bool ok;
};

// A converter as the direction's module opens it: with its pairing, so that
// calls take the run kernels and the direct-call loop.
template <class Dir>
struct runs_converter {
    conv_state* st;
    explicit runs_converter(uint32_t behavior, bool whole_buffer = false) {
        st = Dir::open();
        if (st == reinterpret_cast<conv_state*>(-1)) std::abort();
        st->behavior = behavior;
        st->via_iconvstr = whole_buffer;
        generic_derive_modes(st);  // as each conversion call does, for the driver called alone
    }
    ~runs_converter() { _icv_close(st); }
    runs_converter(const runs_converter&) = delete;
    runs_converter& operator=(const runs_converter&) = delete;
};

// Everything one call leaves that a caller can see.
struct runs_seen {
    size_t ret, consumed, written;
    int err, st_errno;
    uint64_t state;  // the encoding block: curr_states and saved_states
    uint32_t raw_len;
    std::vector<unsigned char> buffer;  // the room and the canaries after it
    bool pointers_agree;
    bool operator==(const runs_seen&) const = default;
};

constexpr size_t RUNS_CANARY = 16;

// One call on `path` (RUNS_OFF: the per-character loop) over a copy of the
// piece, so that nothing after it can be read unnoticed by the sanitizers.
template <class Dir>
runs_seen runs_call(int path, runs_converter<Dir>& c, const unsigned char* in, size_t len,
                    size_t room) {
    Dir::choice().force(path);
    std::vector<char> piece(in, in + len);
    std::vector<unsigned char> buffer(room + RUNS_CANARY, 0xA5);
    const char* ip = piece.data();
    size_t il = len;
    char* op = reinterpret_cast<char*>(buffer.data());
    size_t ol = room;
    errno = 12345;
    const size_t r = _generic_iconv(c.st, &ip, &il, &op, &ol);
    const int err = errno;
    Dir::choice().force(RUNS_AUTO);
    runs_seen s{r,
                len - il,
                room - ol,
                err,
                c.st->_errno,
                0,
                c.st->raw_len,
                buffer,
                ip == piece.data() + (len - il) &&
                    op == reinterpret_cast<char*>(buffer.data()) + (room - ol)};
    std::memcpy(&s.state, Dir::block(c.st), sizeof s.state);
    return s;
}

// What the runs alone (the direction's driver, without the loop) make of
// text in one call with plenty of room, on the path in force: input bytes
// consumed and output bytes written (the pointers checked against them).
struct runs_alone_result {
    size_t consumed, written;
    bool pointers_agree;
};

template <class Dir>
runs_alone_result runs_alone(runs_converter<Dir>& c, const std::vector<unsigned char>& text) {
    const char* ip = reinterpret_cast<const char*>(text.data());
    size_t il = text.size();
    std::vector<char> out(Dir::plenty_per_byte * text.size() + 8);
    char* op = out.data();
    size_t ol = out.size();
    generic_derive_modes(c.st);
    Dir::driver::convert(c.st, &ip, &il, &op, &ol);
    const size_t consumed = text.size() - il, written = out.size() - ol;
    return {
        consumed, written,
        ip == reinterpret_cast<const char*>(text.data()) + consumed && op == out.data() + written};
}

inline std::string describe(const runs_seen& s) {
    char b[200];
    std::snprintf(b, sizeof b,
                  "ret %zd err %d _errno %d consumed %zu written %zu state %016llx raw %u",
                  static_cast<ssize_t>(s.ret), s.err, s.st_errno, s.consumed, s.written,
                  static_cast<unsigned long long>(s.state), s.raw_len);
    return b;
}

// The same calls on `path` and on the loop; empty, or the first difference.
template <class Dir>
std::string runs_compare(int path, runs_converter<Dir>& fast, runs_converter<Dir>& slow,
                         const unsigned char* in, size_t len, size_t room,
                         runs_seen* seen = nullptr) {
    const runs_seen a = runs_call(path, fast, in, len, room);
    const runs_seen b = runs_call(RUNS_OFF, slow, in, len, room);
    if (seen) *seen = a;
    if (!a.pointers_agree) return "pointers and counts disagree";
    if (!(a == b))
        return std::string(path_name(path)) + " piece " + std::to_string(len) + " room " +
               std::to_string(room) + " behaviour " + std::to_string(fast.st->behavior) +
               "\n  runs: " + describe(a) + "\n  loop: " + describe(b);
    return {};
}

// The fuzz targets' check, input layout [kernel][behaviour][cut seed][room
// seed] then the direction's input bytes: data[0] picks the kernel under
// test (one the CPU lacks: the portable one); bit 7 of the behaviour byte
// switches the illegal-input hex behaviour on every third call, as iconvctl
// may.
template <class Dir>
std::string check_runs(const uint8_t* data, size_t size) {
    if (size < 4) return {};
    int path = Dir::paths[data[0] % std::size(Dir::paths)];
    if (!Dir::choice().cpu_has(path)) path = RUNS_SCALAR;
    const uint32_t behavior = Dir::behaviours[data[1] % 8];
    const bool whole_buffer = data[1] & Dir::whole_buffer_bit;
    uint32_t cut = data[2] * 2654435761u + 1, room_seed = data[3] * 40503u + 7;
    const unsigned char* in = data + 4;
    const size_t n = size - 4;
    runs_converter<Dir> fast(behavior, whole_buffer), slow(behavior, whole_buffer);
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
                                     : Dir::plenty_per_byte * piece + 8;
        const uint32_t bits =
            (data[1] & 0x80) && calls % 3 == 1 ? behavior | BHV_ILLEGAL_HEX : behavior;
        fast.st->behavior = slow.st->behavior = bits;
        runs_seen a;
        const std::string fault = runs_compare(path, fast, slow, in + pos, piece, room, &a);
        if (!fault.empty())
            return std::string(Dir::name) + ": " + fault + " at input offset " +
                   std::to_string(pos);
        if (a.consumed > 0) pos += a.consumed;
        else if (a.err != E2BIG) pos += 1;  // step over what does not convert
    }
    return {};
}

inline std::string check_decode_runs(const uint8_t* data, size_t size) {
    return check_runs<decode_direction>(data, size);
}
inline std::string check_encode_runs(const uint8_t* data, size_t size) {
    return check_runs<encode_direction>(data, size);
}

}  // namespace rel

namespace rel {

// The unit tests' sweep of one kernel against the loop: 600 texts from
// make_text(rng, size) (20000, 3000 or 300 bytes), each with a behaviour of
// the list in turn and every eleventh in whole-buffer mode, fed whole, in
// random pieces or in 4099-byte pieces, into random rooms (a few bytes, up to
// 2000, or plenty); every eighth text with hex_bit switched on and off
// between calls (as iconvctl may), so that the raw-byte record and saved
// shift state stay in the converter while the runs go on without it.
// total_input counts the bytes of the texts. Empty, or the first difference.
template <class Dir, class MakeText, size_t NB>
std::string runs_sweep(int path, MakeText&& make_text, const uint32_t (&behaviours)[NB],
                       uint32_t hex_bit, std::mt19937& rng, size_t* total_input) {
    for (int round = 0; round < 600; ++round) {
        const uint32_t behavior = behaviours[round % NB];
        const bool whole_buffer = round % 11 == 10;
        const size_t size = round % 4 == 0 ? 20000 : round % 4 == 1 ? 3000 : 300;
        const std::vector<unsigned char> input = make_text(rng, size);
        *total_input += input.size();
        runs_converter<Dir> fast(behavior, whole_buffer), slow(behavior, whole_buffer);
        size_t pos = 0;
        const int piece_kind = round % 3;  // whole, random pieces, big pieces
        for (int calls = 0; pos < input.size() && calls < 3000; ++calls) {
            size_t piece = input.size() - pos;
            if (piece_kind == 1)
                piece = std::min(piece, size_t(std::uniform_int_distribution<int>(1, 700)(rng)));
            else if (piece_kind == 2) piece = std::min(piece, size_t(4099));
            const int room_kind = std::uniform_int_distribution<int>(0, 3)(rng);
            const size_t room = room_kind == 0   ? std::uniform_int_distribution<int>(1, 40)(rng)
                                : room_kind == 1 ? std::uniform_int_distribution<int>(40, 2000)(rng)
                                                 : Dir::plenty_per_byte * piece + 8;
            if (round % 8 == 7) {
                const uint32_t b = calls % 3 == 1 ? behavior | hex_bit : behavior;
                fast.st->behavior = slow.st->behavior = b;
            }
            runs_seen a;
            const std::string fault =
                runs_compare(path, fast, slow, input.data() + pos, piece, room, &a);
            if (!fault.empty())
                return "round " + std::to_string(round) + " at " + std::to_string(pos) + ": " +
                       fault;
            if (a.consumed > 0) pos += a.consumed;
            else if (a.err == E2BIG) continue;  // a new room next time
            else pos += 1;                      // step over what does not convert
        }
    }
    return {};
}

// The sweep on every kernel the CPU has (each from the build's choice back),
// with the kernels' observer counting what they converted: the first
// difference (empty: none), the kernels swept, the input bytes the kernels
// converted and the bytes of all texts.
struct sweep_totals {
    std::string fault;
    int paths_run = 0;
    size_t converted = 0, input = 0;
};

template <class Dir, class MakeText, size_t NB>
sweep_totals runs_sweep_every_path(MakeText&& make_text, const uint32_t (&behaviours)[NB],
                                   uint32_t hex_bit, unsigned seed) {
    static size_t converted;
    converted = 0;
    Dir::choice().observer = [](size_t n) { converted += n; };
    sweep_totals t;
    std::mt19937 rng(seed);
    for (int path : Dir::paths) {
        if (!Dir::choice().cpu_has(path)) continue;
        ++t.paths_run;
        forced_path<Dir> restore_auto(RUNS_AUTO);
        t.fault = runs_sweep<Dir>(path, make_text, behaviours, hex_bit, rng, &t.input);
        if (!t.fault.empty()) {
            t.fault = std::string(path_name(path)) + ": " + t.fault;
            break;
        }
    }
    Dir::choice().observer = nullptr;
    t.converted = converted;
    return t;
}

// The fuzz check on the target's committed seeds and on random inputs in its
// layout (four header bytes in front of a text); the failures, one a line.
template <class Dir, class MakeText>
std::string runs_fuzz_check_on(const std::vector<std::string>& seeds, MakeText&& make_text) {
    std::string failures;
    for (const std::string& seed : seeds) {
        const std::string f =
            check_runs<Dir>(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        if (!f.empty()) failures += "seed: " + f + "\n";
    }
    std::mt19937 rng(4);
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> input = make_text(rng, 64 + rng() % 3000);
        for (int k = 0; k < 4; ++k) input.insert(input.begin(), static_cast<unsigned char>(rng()));
        const std::string f = check_runs<Dir>(input.data(), input.size());
        if (!f.empty()) failures += "round " + std::to_string(round) + ": " + f + "\n";
    }
    return failures;
}

}  // namespace rel
