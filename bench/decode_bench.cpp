// Code page 935 -> UTF-8 throughput of the module, measured in one process
// against glibc iconv and ICU on the same corpus, plus open+close rates.
//
//   decode_bench [--corpus FILE]... [--size MB] [--rounds N] [--piece KIB]
//               [--module PATH] [--variant LABEL=PATH]... [--only TEXT]
//
// Beside the module (which picks its run kernel at run time) come builds of
// it that fix the kernel: portable, AVX2 and the per-character loop alone
// (bench/CMakeLists.txt), or the builds given by --variant.
//
// Every variant first converts the corpus once untimed; its output is
// compared with the reference output (glibc, one call) before any timing.
// Timed rounds run the variants in turn, and the table shows the medians.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"

#ifndef CP935_BENCH_MODULE_PATH
#define CP935_BENCH_MODULE_PATH "lib/iconv/IBM-CP935%UTF-8.so"
#endif
#ifndef CP935_BENCH_CORPUS
// Used only when the build defines no path of its own; being relative, it resolves against the
// directory the benchmark is started from.
#define CP935_BENCH_CORPUS "tests/data/zh_text.cp935"
#endif

namespace {

using namespace bench;

// 0x0E switches the input to double-byte mode and 0x0F back to single-byte. Neither is a
// character, so they produce no output and scan_cp935 doesn't report them.
constexpr unsigned char kSO = 0x0E;
constexpr unsigned char kSI = 0x0F;

// ---------------------------------------------------------------------------
// Corpus

// Walks code page 935 input: SO/SI switch modes, double-byte characters are
// pairs. Calls on_char(offset, length) for every character.
enum class ScanEnd { single_byte, double_byte, inside_pair };

// The return value tells which mode the input stops in, which load_corpus needs before it can join
// copies. For 41 0E 42 43 0F the callback gets (0, 1) and (2, 2), and the result is single_byte.
template <class F>
ScanEnd scan_cp935(const unsigned char* p, size_t n, F&& on_char) {
    bool dbcs = false;
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // Shift bytes are recognised only at a character boundary. A pair is consumed whole below,
        // so a second byte of 0x0E or 0x0F never changes the mode. A repeated SO or SI leaves the
        // mode as it is.
        if (c == kSO) {
            dbcs = true;
            ++i;
            continue;
        }
        if (c == kSI) {
            dbcs = false;
            ++i;
            continue;
        }
        if (!dbcs) {
            on_char(i, 1);
            ++i;
            continue;
        }
        // A lone first byte at the end is not passed to on_char, so a callback may read both bytes
        // of each pair it is given.
        if (i + 1 >= n) return ScanEnd::inside_pair;
        on_char(i, 2);
        i += 2;
    }
    return dbcs ? ScanEnd::double_byte : ScanEnd::single_byte;
}

// bytes holds the repeated input that gets converted. file_size is the length read from disk,
// before any SI is added, so with si_appended set bytes holds (file_size + 1) * copies bytes.
struct Corpus {
    Bytes bytes;
    size_t file_size = 0;
    size_t copies = 0;
    bool si_appended = false;
};

std::optional<Corpus> load_corpus(const Options& o, const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "decode_bench: cannot read corpus %s\n", path.c_str());
        return std::nullopt;
    }
    Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (file.empty()) {
        std::fprintf(stderr, "decode_bench: corpus %s is empty\n", path.c_str());
        return std::nullopt;
    }
    Corpus c;
    c.file_size = file.size();
    // Copies are joined where the shift state is single-byte, so each copy
    // decodes the same wherever it sits.
    ScanEnd end = scan_cp935(file.data(), file.size(), [](size_t, size_t) {});
    // No appended byte could repair half a character, and in a joined copy it would pair up with
    // the first byte of the next one, so such a file is rejected.
    if (end == ScanEnd::inside_pair) {
        std::fprintf(stderr, "decode_bench: corpus %s ends inside a double-byte character\n",
                     path.c_str());
        return std::nullopt;
    }
    // Without this SI the second copy would start in double-byte mode and its single-byte text
    // would be read as pairs. It is added before the copy count is worked out, so the count is
    // based on the longer length.
    if (end == ScanEnd::double_byte) {
        file.push_back(kSI);
        c.si_appended = true;
    }
    // Rounds to the nearest whole number of copies, with at least one. For size_mb 10 and a file
    // of 3,000,000 bytes, 3.33 + 0.5 truncates to 3 copies. The empty-file check above keeps the
    // divisor from being zero.
    double want = o.size_mb * 1e6;
    c.copies = std::max<size_t>(1, static_cast<size_t>(want / file.size() + 0.5));
    c.bytes.reserve(c.copies * file.size());
    for (size_t i = 0; i < c.copies; ++i) c.bytes.insert(c.bytes.end(), file.begin(), file.end());
    return c;
}

// Bare dense-table decoder: the UTF-8 form of every code, taken from glibc at
// startup; no error handling. Entry: up to three UTF-8 bytes, length in the
// top byte (code page 935 stays in the BMP).
struct DenseTable {
    // Indexed by the byte itself here and by first byte << 8 | second byte in dbcs. An entry of 0
    // has length 0, so decode emits nothing for that code.
    std::vector<uint32_t> sbcs = std::vector<uint32_t>(256, 0);
    std::vector<uint32_t> dbcs = std::vector<uint32_t>(65536, 0);
    size_t wide = 0;  // codes whose UTF-8 form is longer than three bytes (left out)

    bool build() {
        iconv_t cd = iconv_open("UTF-8", "IBM935");
        if (cd == reinterpret_cast<iconv_t>(-1)) return false;
        // Converts one code and packs the result into a table entry. Any failure, leftover input
        // or empty output gives 0, the same as a code that was never filled in.
        auto one = [&](const unsigned char* src, size_t len) -> uint32_t {
            char in[4], outb[16];
            std::memcpy(in, src, len);
            char* ip = in;
            char* op = outb;
            size_t il = len, ol = sizeof outb;
            // Puts the descriptor back in its initial shift state, so that a code that failed
            // halfway cannot affect the one after it.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return 0;
            size_t got = op - outb;
            if (got == 0) return 0;
            // The top byte of an entry holds the length, which leaves room for three bytes of
            // text. Longer forms are counted in wide, which main reports under the table.
            if (got > 3) {
                ++wide;
                return 0;
            }
            // The first output byte goes into the lowest bits: E4 B8 80 becomes 0x0380B8E4. A
            // single output byte 00 becomes 0x01000000, which stays distinct from the empty entry
            // 0.
            uint32_t e = static_cast<uint32_t>(got) << 24;
            for (size_t i = 0; i < got; ++i)
                e |= uint32_t(static_cast<unsigned char>(outb[i])) << (8 * i);
            return e;
        };
        for (unsigned b = 0; b < 256; ++b) {
            // The shift bytes keep entry 0, so a stray SI met in single-byte mode adds nothing to
            // the output.
            if (b == kSO || b == kSI) continue;
            unsigned char s[1] = {static_cast<unsigned char>(b)};
            sbcs[b] = one(s, 1);
        }
        for (unsigned hi = 0x40; hi < 0x100; ++hi)
            for (unsigned lo = 0x40; lo < 0x100; ++lo) {
                // Each pair is wrapped in SO and SI so that glibc reads it in double-byte mode and
                // finishes back in single-byte mode. Pairs with either byte below 0x40 are not
                // tried and keep entry 0.
                unsigned char s[4] = {kSO, static_cast<unsigned char>(hi),
                                      static_cast<unsigned char>(lo), kSI};
                dbcs[hi << 8 | lo] = one(s, 4);
            }
        iconv_close(cd);
        return true;
    }

    // Alternates between a single-byte run and a double-byte run, so the mode is held by the
    // position in the code and not by a variable. Returns the number of bytes written. Each store
    // is four bytes wide whatever the character's length, so out needs a few spare bytes after the
    // last character.
    size_t decode(const unsigned char* p, size_t n, unsigned char* out) const {
        const unsigned char* end = p + n;
        unsigned char* o = out;
        while (p < end) {
            while (p < end && *p != kSO) {
                uint32_t e = sbcs[*p++];
                // On a little-endian machine this writes the text bytes in order and then the
                // length byte. The pointer moves on by the length only, so the next store
                // overwrites the excess: 0x0380B8E4 writes E4 B8 80 03 and advances by 3.
                std::memcpy(o, &e, 4);
                o += e >> 24;
            }
            if (p++ >= end) break;  // steps over SO
            // Needs two bytes left, so a single trailing byte is never read as half of a pair.
            while (p + 1 < end && *p != kSI) {
                uint32_t e = dbcs[p[0] << 8 | p[1]];
                std::memcpy(o, &e, 4);
                o += e >> 24;
                p += 2;
            }
            ++p;  // steps over SI
        }
        return o - out;
    }
};

#ifdef CP935_BENCH_HAVE_ICU
// ucnv_toAlgorithmic: one call straight to UTF-8.
RunResult icu_to_algorithmic(IcuPeer& icu, const unsigned char* in, size_t n, unsigned char* out,
                             size_t cap) {
    // The ICU call takes its lengths as int32_t. The input must fit as a whole, while the output
    // capacity can simply be clamped, which starts to matter at about 537 MB of input with the
    // buffer main allocates.
    if (n > INT32_MAX) return failed("input too large for ucnv_toAlgorithmic");
    UErrorCode err = U_ZERO_ERROR;
    int32_t len =
        ucnv_toAlgorithmic(UCNV_UTF8, icu.src, reinterpret_cast<char*>(out),
                           static_cast<int32_t>(std::min<size_t>(cap, INT32_MAX)),
                           reinterpret_cast<const char*>(in), static_cast<int32_t>(n), &err);
    // A result that doesn't fit the buffer is a failure code in ICU and ends up here as well; mere
    // warnings pass.
    if (U_FAILURE(err)) return failed(std::string("ucnv_toAlgorithmic: ") + u_errorName(err));
    return RunResult{true, static_cast<size_t>(len), {}};
}
#endif

// ---------------------------------------------------------------------------
// Output check

size_t count_chars(const Bytes& b, size_t upto) {
    // Counts every byte that is not a continuation byte (10xxxxxx), so E4 B8 80 41 gives 2. upto
    // must not exceed b.size().
    size_t n = 0;
    for (size_t i = 0; i < upto; ++i) n += (b[i] & 0xC0) != 0x80;
    return n;
}

// Code point of the UTF-8 character covering byte offset at (0xFFFFFFFF past the end).
uint32_t code_point_at(const Bytes& b, size_t at) {
    if (at >= b.size()) return 0xFFFFFFFFu;
    while (at > 0 && (b[at] & 0xC0) == 0x80) --at;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E4 B8 80 the value goes 0x4, 0x138, 0x4E00. A character cut off by the end of the buffer
    // is built from the bytes that are there.
    unsigned char c = b[at];
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (int i = 1; i < len && at + i < b.size(); ++i) cp = cp << 6 | (b[at + i] & 0x3F);
    return cp;
}

// Gives one entry per non-continuation byte, so the size equals count_chars over the whole buffer.
// Reserving one slot per byte is the upper bound and avoids regrowth.
std::vector<uint32_t> decode_utf8(const Bytes& b) {
    std::vector<uint32_t> cps;
    cps.reserve(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        if ((b[i] & 0xC0) != 0x80) cps.push_back(code_point_at(b, i));
    return cps;
}

std::string cp_str(uint32_t cp) {
    char buf[24];
    if (cp == 0xFFFFFFFFu) return "(end)";
    std::snprintf(buf, sizeof buf, "U+%04X", cp);
    return buf;
}

// Maps a character index to its place in the input. Looking up an output character by the same
// index holds as long as each input character before it produced exactly one output character.
struct InputChars {
    std::vector<std::pair<uint32_t, uint8_t>> at;  // offset and length of each input character
    explicit InputChars(const Bytes& in) {
        at.reserve(in.size());
        scan_cp935(in.data(), in.size(), [&](size_t off, size_t len) {
            at.emplace_back(static_cast<uint32_t>(off), static_cast<uint8_t>(len));
        });
    }
    std::string code(const Bytes& in, size_t ch) const {
        // The output can have more characters than the input, so an index past the end gives a
        // placeholder.
        if (ch >= at.size()) return "?";
        char buf[16];
        auto [off, len] = at[ch];
        if (len == 1) std::snprintf(buf, sizeof buf, "0x%02X", in[off]);
        else std::snprintf(buf, sizeof buf, "0x%02X%02X", in[off], in[off + 1]);
        return buf;
    }
};

// The details of how v's output differs from the reference output, printed;
// the check column.
std::string check_output(const Variant& v, const Variant& ref, const Bytes& input,
                         std::optional<InputChars>& input_chars) {
    const Bytes& a = ref.output;
    const Bytes& b = v.output;
    if (!input_chars) input_chars.emplace(input);
    // The four-iterator form stops at the shorter output. If one is a prefix of the other, first
    // is the shorter length and code_point_at yields the end marker for that side.
    size_t first = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
    size_t ch = count_chars(a, std::min(first, a.size()));
    std::vector<uint32_t> ca = decode_utf8(a), cb = decode_utf8(b);
    std::printf(
        "  %s differs from %s: first difference at output byte %zu, character %zu "
        "(input code %s at input byte %u): %s vs %s\n",
        v.name.c_str(), ref.name.c_str(), first, ch, input_chars->code(input, ch).c_str(),
        ch < input_chars->at.size() ? input_chars->at[ch].first : 0u,
        cp_str(code_point_at(a, first)).c_str(), cp_str(code_point_at(b, first)).c_str());
    // With different counts the characters no longer line up by index, and comparing them one by
    // one would report nearly everything after the gap, so only the totals are printed.
    if (ca.size() != cb.size()) {
        std::printf("    character counts differ: %zu vs %zu (output bytes %zu vs %zu)\n",
                    ca.size(), cb.size(), a.size(), b.size());
        return "DIFFERS (length)";
    }
    // Same character count: list the distinct code-to-code differences.
    std::map<std::pair<uint32_t, uint32_t>, std::pair<size_t, size_t>> kinds;  // -> count, example
    size_t diffs = 0;
    for (size_t i = 0; i < ca.size(); ++i)
        if (ca[i] != cb[i]) {
            ++diffs;
            auto& k = kinds[{ca[i], cb[i]}];
            // A new map entry starts at count 0, so the index is stored on the first occurrence
            // only and later ones just raise the count.
            if (k.first++ == 0) k.second = i;
        }
    std::printf("    %zu of %zu characters differ, %zu distinct mappings:\n", diffs, ca.size(),
                kinds.size());
    size_t shown = 0;
    for (auto& [pair, info] : kinds) {
        // Prints at most 12 mappings, in order of the reference code point and not of frequency.
        // The returned text still counts every differing character.
        if (++shown > 12) {
            std::printf("    ...\n");
            break;
        }
        std::printf("      input %s: %s vs %s (%zu times)\n",
                    input_chars->code(input, info.second).c_str(), cp_str(pair.first).c_str(),
                    cp_str(pair.second).c_str(), info.first);
    }
    return "DIFFERS (" + std::to_string(diffs) + " chars)";
}

// ---------------------------------------------------------------------------
// Open and close

// Open+close pairs per second: calibrated to about 50 ms a round, median of rounds.
template <class F>
double pairs_per_second(F&& once, int rounds) {
    // Grows the batch eightfold until it takes over 10 ms, then scales it to 50 ms: if 8192 calls
    // take 20 ms, the batch becomes 8192 * 0.05 / 0.02 = 20480. The 2^30 limit ends the search for
    // a call too cheap to measure, and the 1e-9 floor prevents a division by zero.
    size_t count = 16;
    for (;;) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < count; ++i) once();
        double s = seconds_since(t0);
        if (s > 0.01 || count > (size_t(1) << 30)) {
            count = std::max<size_t>(16, static_cast<size_t>(count * 0.05 / std::max(s, 1e-9)));
            break;
        }
        count *= 8;
    }
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < count; ++i) once();
        rates.push_back(count / seconds_since(t0));
    }
    return median(rates);
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmark, its defaults and its peers' names of the two encodings.
    Setup s{"decode_bench",
            "code page 935 -> UTF-8",
            CP935_BENCH_MODULE_PATH,
            {CP935_BENCH_CORPUS},
            variant_builds("IBM-CP935%UTF-8.so", {"portable", "avx2"}),
            "IBM935",
            "UTF-8",
            "ibm-935",
            "UTF-8"};
#ifdef CP935_BENCH_CORPUS2
    s.corpora.push_back(CP935_BENCH_CORPUS2);
#endif
    Peers peers;
    const Options opt = begin(s, argc, argv, CP935_BENCH_BUILD_TYPE, peers);
    DenseTable dense;
    // Built once for all corpora, since the table depends only on the code page. Its contents come
    // from glibc, so without that peer the row is unavailable.
    const bool have_dense = peers.have_glibc && dense.build();

    for (const std::string& corpus_path : opt.corpora) {
        std::optional<Corpus> corpus = load_corpus(opt, corpus_path);
        if (!corpus) return 1;
        const Bytes& input = corpus->bytes;
        const size_t n = input.size();
        std::printf("\n== corpus %s: %zu bytes x %zu copies = %zu bytes (%.1f MB)%s\n",
                    corpus_path.c_str(), corpus->file_size, corpus->copies, n, n / 1e6,
                    corpus->si_appended ? ", SI added after each copy" : "");

        // The first row is the reference output for the check.
        Rows rows{opt, {}};
        rows.add_glibc_and_module(peers);
#ifdef CP935_BENCH_HAVE_ICU
        rows.add("ICU, one call (toAlgorithmic)", "icu", false, peers.have_icu,
                 [&peers](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                     return icu_to_algorithmic(peers.icu, in, len, out, c);
                 });
#endif
        rows.add_icu(peers);
        rows.add("dense table (reference)", "reference", false, have_dense,
                 [&](const unsigned char* in, size_t len, unsigned char* out, size_t) {
                     return RunResult{true, dense.decode(in, len, out), {}};
                 });

        // One output buffer for all runs, touched before timing (UTF-8 needs
        // at most 3 bytes per input byte).
        Bytes outbuf(4 * n + 4096, 0);
        // Filled by the first check_output call and reused for the other variants. It is declared
        // inside the loop because its offsets are valid for this corpus only.
        std::optional<InputChars> input_chars;
        if (!measure(
                s, rows, input, outbuf,
                [&](const Variant& v, const Variant& r) {
                    return check_output(v, r, input, input_chars);
                },
                [](const Variant& ref) { return count_chars(ref.output, ref.output.size()); }))
            return 1;
        if (have_dense && dense.wide)
            std::printf("  (dense table leaves out %zu codes longer than 3 UTF-8 bytes)\n",
                        dense.wide);
        std::printf(
            "  MB = 10^6 input bytes; ns/char = time / output characters; the dense table "
            "is a floor, not a peer\n\n");
    }

    // Open+close rates (not when profiling a few rows).
    if (!opt.only.empty()) return 0;
    std::printf("open+close pairs per second, median of %d rounds\n", opt.rounds);
    std::printf("%-44s %12s %9s %9s %8s\n", "peer", "pairs/s", "ns/pair", "vs glibc", "vs ICU");
    // The name is also the key by which the glibc and ICU baselines are found below.
    struct OC {
        std::string name;
        double rate;
    };
    std::vector<OC> oc;
    Module& mod = peers.module;
    if (peers.have_module) {
        // A failed open doesn't stop the timing, so failures are counted in the rate too; the flag
        // marks the row as not purely successful pairs.
        bool broke = false;
        oc.push_back({"module _icv_open+_icv_close", pairs_per_second(
                                                         [&] {
                                                             conv_state* h = mod.open();
                                                             if (Module::bad(h)) broke = true;
                                                             else mod.close(h);
                                                         },
                                                         opt.rounds)});
        if (broke) oc.back().name += " (some opens failed)";
    }
    for (size_t k = 0; k < opt.variants.size(); ++k) {
        // peers.variants and opt.variants are parallel, so k selects both the build and its label.
        Module* vm = peers.variants[k].get();
        if (!vm->cd) continue;
        oc.push_back({"module [" + opt.variants[k].label + "] open+close",
                      pairs_per_second(
                          [vm] {
                              conv_state* h = vm->open();
                              if (!Module::bad(h)) vm->close(h);
                          },
                          opt.rounds)});
    }
    if (peers.have_glibc)
        oc.push_back(
            {"glibc iconv_open+iconv_close", pairs_per_second(
                                                 [] {
                                                     iconv_t h = iconv_open("UTF-8", "IBM935");
                                                     if (h != reinterpret_cast<iconv_t>(-1))
                                                         iconv_close(h);
                                                 },
                                                 opt.rounds)});
#ifdef CP935_BENCH_HAVE_ICU
    if (peers.have_icu)
        oc.push_back({"ICU ucnv_open+ucnv_close", pairs_per_second(
                                                      [] {
                                                          UErrorCode err = U_ZERO_ERROR;
                                                          UConverter* h =
                                                              ucnv_open("ibm-935", &err);
                                                          if (U_SUCCESS(err)) ucnv_close(h);
                                                      },
                                                      opt.rounds)});
#endif
    // A rate of 0 means the peer has no row. rfind(text, 0) == 0 tests for a prefix, so the
    // baseline rows must keep names starting with "glibc" and "ICU"; the module rows start with
    // "module" whatever their label.
    double glibc_rate = 0, icu_rate = 0;
    for (auto& o : oc) {
        if (o.name.rfind("glibc", 0) == 0) glibc_rate = o.rate;
        if (o.name.rfind("ICU", 0) == 0) icu_rate = o.rate;
    }
    // The ratios are formed from time per pair, the reciprocal of the rate. At 2,000,000 pairs/s a
    // row shows 500.0 ns, and against glibc at 1,000,000 pairs/s ratio_str receives 5e-7 and 1e-6.
    // A missing baseline is passed as 0.
    for (auto& o : oc)
        std::printf("%-44s %12.0f %9.1f %9s %8s\n", o.name.c_str(), o.rate, 1e9 / o.rate,
                    ratio_str(1 / o.rate, glibc_rate ? 1 / glibc_rate : 0).c_str(),
                    ratio_str(1 / o.rate, icu_rate ? 1 / icu_rate : 0).c_str());
    return 0;
}
