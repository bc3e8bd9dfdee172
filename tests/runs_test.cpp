// The run kernels of the code page 935 -> UTF-8 pairing (portable, AVX2,
// AVX-512) against the per-character loop: every effect a caller can see must
// be the same after every call, whatever the input, behaviour, pieces and
// room; and every code of the table goes through each kernel.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IBM-CP935.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "cp935_utf8_runs.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"
#include "runs_driver.h"
#include "test_core.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr unsigned char SO = 0x0E, SI = 0x0F;

const int kPaths[] = {RUNS_SCALAR, RUNS_AVX2, RUNS_AVX512};
const char* path_name(int p) {
    return p == RUNS_SCALAR ? "portable" : p == RUNS_AVX2 ? "avx2" : "avx512";
}

// Forces a path for the calls of one scope.
struct ForcedPath {
    explicit ForcedPath(int p) { ok = cp935_runs_force_path(p); }
    ~ForcedPath() { cp935_runs_force_path(RUNS_AUTO); }
    bool ok;
};

// A converter as the module opens it: with its pairing, so that calls take
// the direct-call loop with the run kernels in front of it.
struct Converter {
    conv_state* st;
    explicit Converter(uint32_t behavior, bool whole_buffer = false) {
        st = _icv_open();
        EXPECT_NE(st, reinterpret_cast<conv_state*>(-1));
        st->behavior = behavior;
        st->via_iconvstr = whole_buffer;
        generic_derive_modes(st);  // as each conversion call does, for the kernel called alone
    }
    ~Converter() { _icv_close(st); }
};

// Everything a call leaves that a caller can see.
struct Seen {
    size_t ret, consumed, written;
    int err, st_errno;
    Bytes buffer;  // the whole output buffer: the room and canaries after it
    uint64_t udata;
    uint32_t raw_len;
    bool operator==(const Seen&) const = default;
};

constexpr size_t kCanary = 16;

Seen call(int path, Converter& c, const unsigned char* in, size_t len, size_t room) {
    cp935_runs_force_path(path);
    Bytes buffer(room + kCanary, 0xA5);
    const char* ip = reinterpret_cast<const char*>(in);
    size_t il = len;
    char* op = reinterpret_cast<char*>(buffer.data());
    size_t ol = room;
    errno = 12345;
    const size_t r = _generic_iconv(c.st, &ip, &il, &op, &ol);
    const int err = errno;
    Seen s{r, len - il, room - ol, err, c.st->_errno, buffer, 0, c.st->raw_len};
    std::memcpy(&s.udata, c.st->from_enc_udata, sizeof s.udata);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(ip), in + (len - il));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(op), buffer.data() + (room - ol));
    return s;
}

std::string describe(const Seen& s) {
    char b[160];
    std::snprintf(b, sizeof b, "ret %zd err %d _errno %d consumed %zu written %zu state %016llx",
                  static_cast<ssize_t>(s.ret), s.err, s.st_errno, s.consumed, s.written,
                  static_cast<unsigned long long>(s.udata));
    return b;
}

// Text shaped like real text (runs of a few characters in both modes) with,
// now and then, everything that stops a run: repeated shift bytes, codes
// without a row, bytes illegal in double-byte mode, a shift byte as trail
// byte, NUL, and an input that ends inside a character.
Bytes random_text(std::mt19937& rng, size_t target) {
    std::uniform_int_distribution<int> pct(0, 999);
    std::uniform_int_distribution<int> run(1, 12);
    std::uniform_int_distribution<int> single_row(0, 164), double_row(165, CP935_UCS2_ROWS - 1);
    const int anomaly_rate = std::uniform_int_distribution<int>(0, 3)(rng) * 4;  // per mille
    Bytes v;
    bool dbl = false;
    while (v.size() < target) {
        const int k = pct(rng);
        if (k < anomaly_rate) {
            switch (pct(rng) % 8) {
                case 0: v.push_back(dbl ? SO : SI); break;  // a shift byte that does not switch
                case 1: v.push_back(static_cast<unsigned char>(rng())); break;
                case 2: v.push_back(0x00); break;
                case 3: v.push_back(0x41); break;  // no single-byte row
                case 4:                            // no double-byte row, or a bad trail byte
                    v.push_back(0x48);
                    v.push_back(pct(rng) % 2 ? 0x40 : SI);
                    break;
                case 5: v.push_back(0xFF); break;
                case 6: v.push_back(SO), v.push_back(SI); break;
                default: v.push_back(0x25);
            }
            continue;
        }
        dbl = !dbl;
        v.push_back(dbl ? SO : SI);
        for (int n = run(rng); n > 0; --n) {
            if (dbl) {
                const uint32_t key = cp935_ucs2_tab[double_row(rng)].key;
                v.push_back(static_cast<unsigned char>(key >> 8));
                v.push_back(static_cast<unsigned char>(key));
            } else {
                uint32_t key;
                do key = cp935_ucs2_tab[single_row(rng)].key;
                while (key == SO || key == SI);
                v.push_back(static_cast<unsigned char>(key));
            }
        }
    }
    return v;
}

size_t g_converted_by_runs = 0;

TEST(Runs, EveryPathLeavesWhatThePerCharacterLoopLeaves) {
    // The run kernels must have converted a good part of the inputs (through
    // the module's converters), or the comparison says nothing.
    g_converted_by_runs = 0;
    cp935_runs_observer = [](size_t n) { g_converted_by_runs += n; };
    size_t total_input = 0;
    const uint32_t behaviours[] = {0,
                                   BHV_ILLEGAL_DISCARD,
                                   BHV_SUBSTITUTE_INVALID,
                                   BHV_SKIP_NUL | BHV_SUBSTITUTE_INVALID,
                                   BHV_ILLEGAL_HEX,
                                   BHV_NON_ID_HEX | BHV_ILLEGAL_DISCARD,
                                   BHV_ILLEGAL_RESTORE,
                                   BHV_NON_ID_DISCARD | BHV_NON_ID_TRANSLIT};
    std::mt19937 rng(1301);
    int paths_run = 0;
    for (int path : kPaths) {
        if (!cp935_runs_cpu_has(path)) continue;
        ++paths_run;
        ForcedPath restore_auto(RUNS_AUTO);
        for (int round = 0; round < 600; ++round) {
            const uint32_t behavior = behaviours[round % std::size(behaviours)];
            const bool whole_buffer = round % 11 == 10;
            const size_t size = round % 4 == 0 ? 20000 : round % 4 == 1 ? 3000 : 300;
            const Bytes input = random_text(rng, size);
            total_input += input.size();
            Converter fast(behavior, whole_buffer), slow(behavior, whole_buffer);
            size_t pos = 0;
            const int piece_kind = round % 3;  // whole, random pieces, 64 KiB-like big pieces
            for (int calls = 0; pos < input.size() && calls < 3000; ++calls) {
                size_t piece = input.size() - pos;
                if (piece_kind == 1)
                    piece =
                        std::min(piece, size_t(std::uniform_int_distribution<int>(1, 700)(rng)));
                else if (piece_kind == 2) piece = std::min(piece, size_t(4099));
                const int room_kind = std::uniform_int_distribution<int>(0, 3)(rng);
                const size_t room = room_kind == 0 ? std::uniform_int_distribution<int>(1, 40)(rng)
                                    : room_kind == 1
                                        ? std::uniform_int_distribution<int>(40, 2000)(rng)
                                        : 3 * piece + 8;
                if (round % 8 == 7) {
                    // The hex behaviour switched on and off between calls (as
                    // iconvctl may): its raw-byte record and saved shift state
                    // stay in the converter while the runs go on without it.
                    const uint32_t b = calls % 3 == 1 ? behavior | BHV_ILLEGAL_HEX : behavior;
                    fast.st->behavior = slow.st->behavior = b;
                }
                const Seen a = call(path, fast, input.data() + pos, piece, room);
                const Seen b = call(RUNS_OFF, slow, input.data() + pos, piece, room);
                ASSERT_EQ(a, b) << path_name(path) << " round " << round << " at " << pos
                                << " piece " << piece << " room " << room
                                << "\n  runs: " << describe(a) << "\n  loop: " << describe(b);
                if (a.consumed > 0) pos += a.consumed;
                else if (a.err == E2BIG) continue;  // a new room next time
                else pos += 1;                      // step over what does not convert
            }
        }
    }
    EXPECT_GT(paths_run, 0);
    cp935_runs_observer = nullptr;
    EXPECT_GT(g_converted_by_runs, total_input / 10)
        << g_converted_by_runs << " of " << total_input;
}

// The UTF-8 form of a code through the per-character loop (empty: no row).
Bytes loop_form(const Bytes& code) {
    Converter c(0);
    Bytes in = code;
    unsigned char out[16];
    const char* ip = reinterpret_cast<const char*>(in.data());
    size_t il = in.size();
    char* op = reinterpret_cast<char*>(out);
    size_t ol = sizeof out;
    cp935_runs_force_path(RUNS_OFF);
    const size_t r = _generic_iconv(c.st, &ip, &il, &op, &ol);
    cp935_runs_force_path(RUNS_AUTO);
    if (r == static_cast<size_t>(-1)) return {};
    // Shift bytes in front of the code give no output.
    return Bytes(out, reinterpret_cast<unsigned char*>(op));
}

// Every code, single- and double-byte, inside a long run through each
// kernel: a code with a row gives the loop's form and the run goes on, one
// without stops the kernel in front of it.
TEST(Runs, EveryCodeThroughEveryKernel) {
    using namespace runs_detail;
    constexpr size_t kWindows = 2;
    constexpr size_t kLen = kWindows * SIMD_WINDOW;
    const unsigned char filler_single = 0xC1;             // "A"
    const unsigned char filler_double[2] = {0x48, 0xA0};  // a Hanzi
    const Bytes filler_single_form = loop_form({filler_single});
    const Bytes filler_double_form = loop_form({SO, filler_double[0], filler_double[1]});
    ASSERT_EQ(filler_single_form.size(), 1u);
    ASSERT_EQ(filler_double_form.size(), 3u);
    int mapped = 0;
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        const bool single = code <= 0xFF;
        if (single ? (code == SO || code == SI) : (code >> 8) < 0x40 || (code >> 8) > 0xFE)
            continue;
        const unsigned char lead = static_cast<unsigned char>(code >> 8);
        const unsigned char trail = static_cast<unsigned char>(code);
        // The code at an odd place in the middle of a run, and the run goes on.
        Bytes in(kLen + 1);
        size_t at;
        Bytes expected;
        if (single) {
            std::fill(in.begin(), in.end(), filler_single);
            at = 37;
            in[at] = trail;
            const Bytes form = loop_form({trail});
            if (!form.empty()) {
                for (size_t i = 0; i < kLen; ++i)
                    if (i != at)
                        expected.insert(expected.end(), filler_single_form.begin(),
                                        filler_single_form.end());
                    else expected.insert(expected.end(), form.begin(), form.end());
            }
        } else {
            for (size_t i = 0; i + 1 < in.size(); i += 2)
                in[i] = filler_double[0], in[i + 1] = filler_double[1];
            in[kLen] = filler_double[0];
            at = 38;
            in[at] = lead;
            in[at + 1] = trail;
            const Bytes form = loop_form({SO, lead, trail});
            if (!form.empty()) {
                for (size_t i = 0; i < kLen; i += 2)
                    if (i != at)
                        expected.insert(expected.end(), filler_double_form.begin(),
                                        filler_double_form.end());
                    else expected.insert(expected.end(), form.begin(), form.end());
            }
        }
        const uint32_t mode = single ? MODE_SINGLE : MODE_DOUBLE;
        if (!expected.empty()) ++mapped;
        const unsigned char* lim = in.data() + kLen;
        unsigned char out[worst_output(kLen)];
        bool stopped = false;
        const run_result s = scalar_runs(in.data(), lim, out, mode, &stopped);
        if (expected.empty()) {
            ASSERT_TRUE(stopped) << std::hex << code;
            ASSERT_EQ(s.p, in.data() + at) << std::hex << code;
        } else {
            ASSERT_FALSE(stopped) << std::hex << code;
            ASSERT_EQ(s.p, lim) << std::hex << code;
            ASSERT_EQ(Bytes(out, s.o), expected) << std::hex << code;
        }
        for (int path : {RUNS_AVX2, RUNS_AVX512}) {
            if (!cp935_runs_cpu_has(path)) continue;
            const run_result v = path == RUNS_AVX2 ? avx2_chunk(in.data(), kWindows, out, mode)
                                                   : avx512_chunk(in.data(), kWindows, out, mode);
            ASSERT_EQ(v.any, !expected.empty()) << path_name(path) << " " << std::hex << code;
            if (v.any) {
                ASSERT_EQ(v.p, lim) << path_name(path) << " " << std::hex << code;
                ASSERT_EQ(Bytes(out, v.o), expected) << path_name(path) << " " << std::hex << code;
                ASSERT_EQ(v.mode, mode);
            }
        }
    }
    EXPECT_EQ(mapped, CP935_UCS2_ROWS - 2);  // all rows but the two shift bytes
}

// The forms the table holds are the forms the UTF-8 writer gives.
TEST(Runs, TableHoldsTheWritersForms) {
    for (const code_pair& row : cp935_ucs2_tab) {
        const uint32_t key = row.key <= 0xFF ? (RUNS_SINGLE_KEY | row.key) : row.key;
        const uint32_t e = cp935_utf8_runs_tab[key];
        if (row.key == SO || row.key == SI) {
            EXPECT_EQ(e, 0u);
            continue;
        }
        conv_state st{};
        unsigned char form[8];
        const int n = utf8_write_char(&st, row.value, form, sizeof form);
        ASSERT_EQ(static_cast<int>(e >> 24), n) << std::hex << row.key;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(form[i], (e >> (8 * i)) & 0xFF) << std::hex << row.key;
    }
}

// Where the runs may not be seen to act they leave the call to the loop.
TEST(Runs, NothingForBehavioursThatLookAtEveryCharacter) {
    const Bytes text = [] {
        std::mt19937 rng(7);
        Bytes v = random_text(rng, 2000);
        v.push_back(SI);
        return v;
    }();
    for (uint32_t behavior : {uint32_t(BHV_ILLEGAL_HEX), uint32_t(BHV_NON_ID_HEX),
                              uint32_t(BHV_ILLEGAL_RESTORE), uint32_t(BHV_NON_ID_RESTORE)}) {
        Converter c(behavior);
        const char* ip = reinterpret_cast<const char*>(text.data());
        size_t il = text.size();
        std::vector<char> out(8 * text.size());
        char* op = out.data();
        size_t ol = out.size();
        cp935_utf8_runs(c.st, &ip, &il, &op, &ol);
        EXPECT_EQ(il, text.size()) << std::hex << behavior;
        EXPECT_EQ(ol, out.size()) << std::hex << behavior;
    }
    Converter whole(0, true);
    const char* ip = reinterpret_cast<const char*>(text.data());
    size_t il = text.size();
    std::vector<char> out(8 * text.size());
    char* op = out.data();
    size_t ol = out.size();
    cp935_utf8_runs(whole.st, &ip, &il, &op, &ol);
    EXPECT_EQ(il, text.size());
}

}  // namespace

namespace {

// The kernels do take real text: without anything unusual in it, they
// convert all of it but the last byte and leave it where the loop would.
TEST(Runs, CleanTextGoesThroughTheRuns) {
    for (int path : kPaths) {
        if (!cp935_runs_cpu_has(path)) continue;
        ForcedPath forced(path);
        ASSERT_TRUE(forced.ok);
        Bytes clean;
        for (int k = 0; clean.size() < 50000; ++k) {
            const bool dbl = k % 2 == 0;
            clean.push_back(dbl ? SO : SI);
            for (int n = 1 + k % 7; n > 0; --n) {
                if (dbl) clean.push_back(0x48), clean.push_back(0xA0 + k % 16);
                else clean.push_back(0xC1 + k % 9);
            }
        }
        Converter c(0);
        const char* ip = reinterpret_cast<const char*>(clean.data());
        size_t il = clean.size();
        std::vector<char> out(3 * clean.size() + 8);
        char* op = out.data();
        size_t ol = out.size();
        cp935_utf8_runs(c.st, &ip, &il, &op, &ol);
        EXPECT_LE(il, 4u) << path_name(path);  // the last character goes to the loop
    }
}

}  // namespace

namespace {

// The differential fuzz target's check on its committed seeds and on random
// inputs in its layout.
TEST(Runs, FuzzTargetCheckOnSeedsAndRandomInputs) {
    for (const std::string& seed : test_core::fuzz_seeds(CP935_TEST_DATA_DIR, "fuzz_runs"))
        EXPECT_EQ(rel::check_runs(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), "")
            << test_core::hex(seed, 16);
    std::mt19937 rng(4);
    for (int round = 0; round < 300; ++round) {
        Bytes input = random_text(rng, 64 + rng() % 3000);
        for (int k = 0; k < 4; ++k) input.insert(input.begin(), static_cast<unsigned char>(rng()));
        EXPECT_EQ(rel::check_runs(input.data(), input.size()), "") << "round " << round;
    }
}

}  // namespace
