// Code page 935 -> UTF-8 throughput of the module, measured in one process
// against glibc iconv and ICU on the same corpus, plus open+close rates.
//
//   cp935_bench [--corpus FILE] [--size MB] [--rounds N] [--piece KIB]
//               [--module PATH]
//
// Every variant first converts the corpus once untimed; its output is
// compared with the reference output (glibc, one call) before any timing.
// Timed rounds run the variants in turn, and the table shows the medians.

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "icv/icv.h"

#ifdef CP935_BENCH_HAVE_ICU
#include <unicode/ucnv.h>
#include <unicode/uversion.h>
#endif

#ifndef CP935_BENCH_MODULE_PATH
// A relative fallback, resolved against the directory the benchmark is started in unless the build
// defines the macro. The file name holds a percent sign, so the path must reach printf as a %s
// argument; spliced into a format string it would be read as a conversion.
#define CP935_BENCH_MODULE_PATH "lib/iconv/IBM-CP935%UTF-8.so"
#endif
#ifndef CP935_BENCH_CORPUS
#define CP935_BENCH_CORPUS "tests/data/zh_text.cp935"
#endif
#ifndef CP935_BENCH_BUILD_TYPE
#define CP935_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The shift bytes that switch code page 935 text to double-byte mode (SO) and back to single-byte
// mode (SI). They take up input but yield no character, so the scanner and the dense table both
// treat them apart.
constexpr unsigned char kSO = 0x0E;
constexpr unsigned char kSI = 0x0F;

// Module builds that fix the run kernel, loaded beside the shipped module.
struct VariantModule {
    std::string label;  // "portable", "avx2", "per-character loop"
    std::string path;
};

// The directory macro must expand to a string literal, since the paths are joined at compile time.
// Without it the list is empty and just the shipped module is measured. A path that does not load
// is reported in main and its rows are marked as skipped.
std::vector<VariantModule> default_variant_modules() {
    std::vector<VariantModule> v;
#ifdef CP935_BENCH_VARIANT_DIR
    v.push_back({"portable", CP935_BENCH_VARIANT_DIR "/portable/IBM-CP935%UTF-8.so"});
    v.push_back({"avx2", CP935_BENCH_VARIANT_DIR "/avx2/IBM-CP935%UTF-8.so"});
    v.push_back({"per-character loop", CP935_BENCH_VARIANT_DIR "/loop/IBM-CP935%UTF-8.so"});
#endif
    return v;
}

struct Options {
    // Stays empty until the arguments are parsed: an empty list is how parse_args knows that no
    // --corpus was given.
    std::vector<std::string> corpora;  // default: CP935_BENCH_CORPUS and CP935_BENCH_CORPUS2
    std::string module = CP935_BENCH_MODULE_PATH;
    std::vector<VariantModule> variants = default_variant_modules();
    // Set by the first --variant, which clears the default list; later ones append. Without this
    // flag a second --variant would throw away the first.
    bool variants_given = false;
    std::string only;  // run only the rows whose name contains this
    double size_mb = 30.0;
    int rounds = 7;
    // Held in bytes, although --piece is given in KiB.
    size_t piece = 64 * 1024;
};

// Help that was asked for (code 0) goes to stdout, a usage error to stderr. It does not return, so
// the lambdas of parse_args can call it on a bad value and need no fallback result.
[[noreturn]] void usage(int code) {
    std::fprintf(code ? stderr : stdout,
                 "usage: cp935_bench [--corpus FILE]... [--size MB] [--rounds N] [--piece KIB]\n"
                 "                   [--module PATH] [--variant LABEL=PATH]... [--only TEXT]\n"
                 "  --corpus FILE  code page 935 input, one table each (default: the test\n"
                 "                 fixture %s and the second corpus)\n"
                 "  --size MB      repeat whole copies of it to about MB megabytes (default 30)\n"
                 "  --rounds N     timed rounds; the table shows medians (default 7)\n"
                 "  --piece KIB    input piece size of the streamed variants (default 64)\n"
                 "  --module PATH  converter module to load (default %s)\n"
                 "  --variant L=P  another build of the module, rows labelled L (default: the\n"
                 "                 portable, avx2 and per-character loop builds of bench/)\n"
                 "  --only TEXT    run only the rows whose name contains TEXT (profiling)\n",
                 CP935_BENCH_CORPUS, CP935_BENCH_MODULE_PATH);
    std::exit(code);
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and moves the loop index past it, so an option must
        // call it exactly once per value. An option that comes last has nothing to take, and the
        // run ends with code 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cp935_bench: %s needs a value\n", a.c_str());
                usage(2);
            }
            return argv[++i];
        };
        // strtod has to consume the whole text: "30x" stops at the x and is refused, and "abc"
        // leaves end at the start. Writing !(v > 0) instead of v <= 0 refuses NaN as well.
        auto number = [&](const std::string& s) {
            char* end = nullptr;
            double v = std::strtod(s.c_str(), &end);
            if (end == s.c_str() || *end != '\0' || !(v > 0)) {
                std::fprintf(stderr, "cp935_bench: %s wants a positive number, got '%s'\n",
                             a.c_str(), s.c_str());
                usage(2);
            }
            return v;
        };
        // In this chain --rounds and --piece cut fractions and then raise the result to 1:
        // --rounds 0.5 becomes 0, then 1, and --piece 0.0005 gives 0.512 bytes, 0, then 1. The
        // floor on piece matters because the feeding code takes 0 to mean one call over the whole
        // input.
        if (a == "--corpus") o.corpora.push_back(value());
        else if (a == "--variant") {
            const std::string v = value();
            // Splits at the first equals sign, so the path may hold further ones but the label may
            // not.
            const auto eq = v.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "cp935_bench: --variant wants LABEL=PATH\n");
                usage(2);
            }
            if (!o.variants_given) o.variants.clear();
            o.variants_given = true;
            o.variants.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (a == "--only") o.only = value();
        else if (a == "--module") o.module = value();
        else if (a == "--size") o.size_mb = number(value());
        else if (a == "--rounds") o.rounds = std::max(1, static_cast<int>(number(value())));
        else if (a == "--piece")
            o.piece = std::max<size_t>(1, static_cast<size_t>(number(value()) * 1024));
        else if (a == "-h" || a == "--help") usage(0);
        else {
            std::fprintf(stderr, "cp935_bench: unknown argument '%s'\n", a.c_str());
            usage(2);
        }
    }
    // Defaults are filled in after the loop, so a single --corpus replaces them instead of adding
    // to them.
    if (o.corpora.empty()) {
        o.corpora.push_back(CP935_BENCH_CORPUS);
#ifdef CP935_BENCH_CORPUS2
        o.corpora.push_back(CP935_BENCH_CORPUS2);
#endif
    }
    return o;
}

std::string cpu_model() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        // rfind with position 0 can match at the start of the line alone, which makes it a prefix
        // test. The first such line is enough; a system whose cpuinfo has none gives "unknown".
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto start = line.find_first_not_of(" \t", colon + 1);
                return start == std::string::npos ? "" : line.substr(start);
            }
        }
    }
    return "unknown";
}

// ---------------------------------------------------------------------------
// Corpus

// Walks code page 935 input: SO/SI switch modes, double-byte characters are
// pairs. Calls on_char(offset, length) for every character.
enum class ScanEnd { single_byte, double_byte, inside_pair };

// The shift bytes are skipped and just the characters reported: 0E 41 42 0F 41 gives on_char(1, 2)
// and on_char(4, 1). The return value tells in which state the input stopped; empty input counts
// as single-byte. A shift byte is recognised where a character would start, so a 0F in trail
// position belongs to its pair.
template <class F>
ScanEnd scan_cp935(const unsigned char* p, size_t n, F&& on_char) {
    bool dbcs = false;
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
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
        // A lead byte without its trail byte is not reported to on_char; the caller learns of it
        // from the return value.
        if (i + 1 >= n) return ScanEnd::inside_pair;
        on_char(i, 2);
        i += 2;
    }
    return dbcs ? ScanEnd::double_byte : ScanEnd::single_byte;
}

// bytes holds the joined copies, the input that is timed. file_size is the length as read, before
// an SI is added, so with si_appended set bytes.size() is copies * (file_size + 1).
struct Corpus {
    Bytes bytes;
    size_t file_size = 0;
    size_t copies = 0;
    bool si_appended = false;
};

std::optional<Corpus> load_corpus(const Options& o, const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cp935_bench: cannot read corpus %s\n", path.c_str());
        return std::nullopt;
    }
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named file.
    Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (file.empty()) {
        std::fprintf(stderr, "cp935_bench: corpus %s is empty\n", path.c_str());
        return std::nullopt;
    }
    Corpus c;
    c.file_size = file.size();
    // Copies are joined where the shift state is single-byte, so each copy
    // decodes the same wherever it sits.
    ScanEnd end = scan_cp935(file.data(), file.size(), [](size_t, size_t) {});
    if (end == ScanEnd::inside_pair) {
        std::fprintf(stderr, "cp935_bench: corpus %s ends inside a double-byte character\n",
                     path.c_str());
        return std::nullopt;
    }
    // The SI goes into file before the copies are made, so it follows each copy and counts in the
    // size that decides how many copies there are.
    if (end == ScanEnd::double_byte) {
        file.push_back(kSI);
        c.si_appended = true;
    }
    double want = o.size_mb * 1e6;
    // Rounds to the nearest whole copy, but takes at least one. For 30 MB, a file of 400,000 bytes
    // gives 75 copies, one of 7,000,000 bytes gives 4 (4.29 + 0.5, cut), and one of 100,000,000
    // bytes is used once.
    c.copies = std::max<size_t>(1, static_cast<size_t>(want / file.size() + 0.5));
    c.bytes.reserve(c.copies * file.size());
    for (size_t i = 0; i < c.copies; ++i) c.bytes.insert(c.bytes.end(), file.begin(), file.end());
    return c;
}

// ---------------------------------------------------------------------------
// Variants

struct RunResult {
    bool ok = true;
    size_t out_len = 0;
    std::string error;
};

RunResult failed(std::string why) { return RunResult{false, 0, std::move(why)}; }

using RunFn =
    std::function<RunResult(const unsigned char* in, size_t n, unsigned char* out, size_t cap)>;

struct Variant {
    // A row is selected for running by its empty skip text. Once skip is set, because the peer did
    // not load, the check run failed or a timed round failed, the row drops out of the comparison,
    // the timing and the baselines, and the table prints the text instead of figures.
    std::string name;
    bool pieces = false;     // streamed in input pieces
    bool reference = false;  // a floor, not a peer
    std::string peer;        // "module", "glibc", "icu" or "reference"
    RunFn run;
    std::string skip;   // why it was not run
    // Filled by the check run and released before the timed rounds, so nothing after that point
    // may read it.
    Bytes output;       // of the untimed check run
    std::string check;  // table column
    std::vector<double> secs;
};

const char* errno_name(int e) {
    switch (e) {
        case E2BIG: return "E2BIG";
        case EINVAL: return "EINVAL";
        case EILSEQ: return "EILSEQ";
        case EBADF: return "EBADF";
        default: return "errno";
    }
}

// Drives an iconv(3)-shaped call. piece == 0: one call over the whole input.
// Otherwise the input arrives as a stream read `piece` bytes at a time: each
// call gets what is left of the previous read (an incomplete character the
// converter refused with EINVAL) plus the next read.
template <class Conv>
RunResult run_iconv_shaped(Conv&& conv, const unsigned char* in, size_t n, unsigned char* out,
                           size_t cap, size_t piece) {
    const char* base = reinterpret_cast<const char*>(in);
    const char* ip = base;
    const char* end = base + n;
    char* op = reinterpret_cast<char*>(out);
    size_t oleft = cap;
    char msg[160];
    // End of the input handed over so far. It advances by piece whatever the converter consumed,
    // while ip advances by what was consumed; the gap between the two is the tail that the next
    // call gets again.
    const char* read_end = piece ? base : end;
    // The test comes at the end so that empty input still gets one call and then the flush.
    do {
        // With piece 4 and the bytes 0E 41 42 43 44 0F, the first call sees four bytes, converts
        // the pair 41 42 and stops at 43 with EINVAL. read_end then moves to 6 and the second call
        // sees 43 44 0F.
        read_end = piece ? read_end + std::min<size_t>(piece, end - read_end) : end;
        size_t ileft = read_end - ip;
        size_t r = conv(&ip, &ileft, &op, &oleft);
        if (r == static_cast<size_t>(-1)) {
            // Copied at once, since a later library call such as snprintf may change errno.
            int e = errno;
            // In a do loop, continue goes to the condition, which holds here because read_end <
            // end was just tested. On the last read EINVAL is a true error: the input ends inside
            // a character. E2BIG also fails the row, as the output buffer is not grown.
            if (e == EINVAL && read_end < end) continue;  // tail joins the next read
            std::snprintf(msg, sizeof msg, "%s at input byte %zu", errno_name(e),
                          static_cast<size_t>(ip - base));
            return failed(msg);
        }
        // A converter that reports success but stops early would otherwise be timed as a very fast
        // one.
        if (ileft != 0) {
            std::snprintf(msg, sizeof msg, "returned %zu with %zu input bytes left", r, ileft);
            return failed(msg);
        }
    } while (read_end < end);
    // A null input asks the converter to return to its initial shift state; bytes it writes for
    // that count as output. The descriptor serves later runs too, so without this call the shift
    // state at the end of one run could carry over into the next.
    if (conv(nullptr, nullptr, &op, &oleft) == static_cast<size_t>(-1)) {
        std::snprintf(msg, sizeof msg, "flush failed: %s", errno_name(errno));
        return failed(msg);
    }
    return RunResult{true, static_cast<size_t>(op - reinterpret_cast<char*>(out)), {}};
}

// The module, loaded by path.
struct Module {
    void* dl = nullptr;
    icv_open_fn* open = nullptr;
    icv_iconv_fn* iconv = nullptr;
    icv_close_fn* close = nullptr;
    // Non-null just when load succeeded, so main uses it as the test for a usable variant. The
    // destructor closes it, which means a Module must not be copied: two copies would close the
    // same handle.
    conv_state* cd = nullptr;
    std::string error;

    // A failed open can show as null or as the ICV_OPEN_FAILED marker, so both have to be tested.
    static bool bad(conv_state* h) { return h == nullptr || h == ICV_OPEN_FAILED; }

    bool load(const std::string& path) {
        // RTLD_NOW resolves symbols here, so an incomplete module fails at load and not in the
        // middle of a timed run. RTLD_LOCAL keeps the builds apart, as they all export the same
        // three names; the lookups below go through this handle.
        dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) {
            const char* e = dlerror();
            error = e ? e : "dlopen failed";
            return false;
        }
        open = reinterpret_cast<icv_open_fn*>(dlsym(dl, "_icv_open"));
        iconv = reinterpret_cast<icv_iconv_fn*>(dlsym(dl, "_icv_iconv"));
        close = reinterpret_cast<icv_close_fn*>(dlsym(dl, "_icv_close"));
        if (!open || !iconv || !close) {
            error = "missing _icv_open, _icv_iconv or _icv_close";
            return false;
        }
        cd = open();
        if (bad(cd)) {
            error = "_icv_open failed";
            // The failed value can be the non-null marker, which the destructor would otherwise
            // pass to close.
            cd = nullptr;
            return false;
        }
        return true;
    }
    ~Module() {
        if (cd) close(cd);
        // The library stays mapped: unloading it at exit gains nothing.
    }
};

// Bare dense-table decoder: the UTF-8 form of every code, taken from glibc at
// startup; no error handling. Entry: up to three UTF-8 bytes, length in the
// top byte (code page 935 stays in the BMP).
struct DenseTable {
    // Indexed by the byte itself, and dbcs by lead << 8 | trail. A zero entry has length 0, so
    // decode drops that code without a trace in its output.
    std::vector<uint32_t> sbcs = std::vector<uint32_t>(256, 0);
    std::vector<uint32_t> dbcs = std::vector<uint32_t>(65536, 0);
    size_t wide = 0;  // codes whose UTF-8 form is longer than three bytes (left out)

    // Asks glibc for one code at a time, over a descriptor of its own so that the one in main is
    // not disturbed. A code that glibc refuses keeps a zero entry and is not an error; false means
    // that the converter could not be opened.
    bool build() {
        iconv_t cd = iconv_open("UTF-8", "IBM935");
        if (cd == reinterpret_cast<iconv_t>(-1)) return false;
        auto one = [&](const unsigned char* src, size_t len) -> uint32_t {
            char in[4], outb[16];
            std::memcpy(in, src, len);
            char* ip = in;
            char* op = outb;
            size_t il = len, ol = sizeof outb;
            // Returns to the initial shift state before each code. A refused double-byte code can
            // leave the descriptor stopped after SO, and the next code would then be read in the
            // wrong mode.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return 0;
            size_t got = op - outb;
            if (got == 0) return 0;
            if (got > 3) {
                ++wide;
                return 0;
            }
            // The first UTF-8 byte goes into the lowest byte of the entry: E4 B8 80 (U+4E00) with
            // length 3 becomes 0x0380B8E4.
            uint32_t e = static_cast<uint32_t>(got) << 24;
            for (size_t i = 0; i < got; ++i)
                e |= uint32_t(static_cast<unsigned char>(outb[i])) << (8 * i);
            return e;
        };
        for (unsigned b = 0; b < 256; ++b) {
            // SO and SI keep zero entries, so an SI met in single-byte mode writes nothing and
            // decode just steps over it.
            if (b == kSO || b == kSI) continue;
            unsigned char s[1] = {static_cast<unsigned char>(b)};
            sbcs[b] = one(s, 1);
        }
        // Codes with a lead or trail byte below 0x40 are not asked for and keep their zero
        // entries.
        for (unsigned hi = 0x40; hi < 0x100; ++hi)
            for (unsigned lo = 0x40; lo < 0x100; ++lo) {
                // The pair is wrapped in SO and SI so that it starts and ends in single-byte mode,
                // the state the reset leaves. Four bytes is also the full size of the buffer it is
                // copied into.
                unsigned char s[4] = {kSO, static_cast<unsigned char>(hi),
                                      static_cast<unsigned char>(lo), kSI};
                dbcs[hi << 8 | lo] = one(s, 4);
            }
        iconv_close(cd);
        return true;
    }

    // Has one inner loop per mode, so the mode is not tested for each character. It does not check
    // the output size: the caller must leave room for a four-byte store at the last character. It
    // counts on input that ends in single-byte mode, which load_corpus arranges.
    size_t decode(const unsigned char* p, size_t n, unsigned char* out) const {
        const unsigned char* end = p + n;
        unsigned char* o = out;
        while (p < end) {
            while (p < end && *p != kSO) {
                uint32_t e = sbcs[*p++];
                // Stores four bytes whatever the length, then advances by the length in the top
                // byte, so the next store overwrites the surplus. The entry 0x0380B8E4 is laid
                // down as E4 B8 80 03 and o moves by 3. This depends on a little-endian machine.
                std::memcpy(o, &e, 4);
                o += e >> 24;
            }
            // The loop above stops at an SO or at the end of the input; in the second case there
            // is no double-byte run to enter.
            if (p++ >= end) break;  // steps over SO
            // Testing p + 1 keeps the two-byte read inside the input.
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
// src turns the input into UTF-16 and utf8 turns that into the output. Both keep state between
// calls and are shared by the ICU rows, which works because the rows run one after another. No
// callbacks are set, so ICU's default applies: a code without a mapping is replaced by a
// substitution character and shows up as an output difference, not as a failed row.
struct IcuPeer {
    UConverter* src = nullptr;
    UConverter* utf8 = nullptr;
    std::vector<UChar> pivot = std::vector<UChar>(16384);
    std::string error;

    bool open() {
        UErrorCode err = U_ZERO_ERROR;
        src = ucnv_open("ibm-935", &err);
        if (U_FAILURE(err)) {
            error = std::string("ucnv_open(ibm-935): ") + u_errorName(err);
            return false;
        }
        utf8 = ucnv_open("UTF-8", &err);
        if (U_FAILURE(err)) {
            error = std::string("ucnv_open(UTF-8): ") + u_errorName(err);
            return false;
        }
        return true;
    }
    ~IcuPeer() {
        // Tested one by one because open can fail after the first converter was made.
        if (src) ucnv_close(src);
        if (utf8) ucnv_close(utf8);
    }

    // ucnv_convertEx over the input, whole (piece == 0) or in pieces with
    // flush only on the last one; the pivot carries over between pieces.
    RunResult convert(const unsigned char* in, size_t n, unsigned char* out, size_t cap,
                      size_t piece) {
        const char* s = reinterpret_cast<const char*>(in);
        const char* end = s + n;
        char* t = reinterpret_cast<char*>(out);
        char* tlimit = t + cap;
        // Read and write positions in the pivot buffer. They are declared outside the loop because
        // UTF-16 units from one piece may still be waiting there when the next begins.
        UChar* ps = pivot.data();
        UChar* pt = pivot.data();
        bool first = true;
        do {
            const char* slimit = piece ? s + std::min<size_t>(piece, end - s) : end;
            UErrorCode err = U_ZERO_ERROR;
            // The first call resets both converters, so a run does not depend on how the previous
            // one ended. Without flush a character cut at the end of a piece is kept for the next
            // call; with it, the same bytes would count as truncated input.
            ucnv_convertEx(utf8, src, &t, tlimit, &s, slimit, pivot.data(), &ps, &pt,
                           pivot.data() + pivot.size(), first, slimit == end, &err);
            first = false;
            if (U_FAILURE(err)) return failed(std::string("ucnv_convertEx: ") + u_errorName(err));
            // ICU takes in the bytes of a cut character and holds them in the converter, unlike
            // the iconv feeding, where the tail stays with the caller. So s has to reach slimit in
            // each pass.
            if (s != slimit) return failed("ucnv_convertEx left input unconsumed");
        } while (s < end);
        return RunResult{true, static_cast<size_t>(t - reinterpret_cast<char*>(out)), {}};
    }

    // ucnv_toAlgorithmic: one call straight to UTF-8.
    RunResult to_algorithmic(const unsigned char* in, size_t n, unsigned char* out, size_t cap) {
        // ICU takes 32-bit lengths here. Input above 2,147,483,647 bytes is refused, while a
        // larger output capacity is clamped; if the clamped space is too small ICU returns an
        // overflow error and the row fails.
        if (n > INT32_MAX) return failed("input too large for ucnv_toAlgorithmic");
        UErrorCode err = U_ZERO_ERROR;
        int32_t len =
            ucnv_toAlgorithmic(UCNV_UTF8, src, reinterpret_cast<char*>(out),
                               static_cast<int32_t>(std::min<size_t>(cap, INT32_MAX)),
                               reinterpret_cast<const char*>(in), static_cast<int32_t>(n), &err);
        if (U_FAILURE(err)) return failed(std::string("ucnv_toAlgorithmic: ") + u_errorName(err));
        return RunResult{true, static_cast<size_t>(len), {}};
    }
};
#endif

// ---------------------------------------------------------------------------
// Output check

size_t count_chars(const Bytes& b, size_t upto) {
    size_t n = 0;
    // Adds 1 for each byte that is not a continuation byte (10xxxxxx): 41 E4 B8 80 counts as 2.
    // upto must not exceed b.size().
    for (size_t i = 0; i < upto; ++i) n += (b[i] & 0xC0) != 0x80;
    return n;
}

// Code point of the UTF-8 character covering byte offset at (0xFFFFFFFF past the end).
uint32_t code_point_at(const Bytes& b, size_t at) {
    if (at >= b.size()) return 0xFFFFFFFFu;
    while (at > 0 && (b[at] & 0xC0) == 0x80) --at;
    unsigned char c = b[at];
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E4 B8 80, E4 leaves 4, B8 makes it 0x138 and 80 makes it 0x4E00.
    uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    // The bound on at + i matters for output that stops inside a character: the value is then
    // built from the bytes that are there.
    for (int i = 1; i < len && at + i < b.size(); ++i) cp = cp << 6 | (b[at + i] & 0x3F);
    return cp;
}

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

struct InputChars {
    // Entry i belongs to the i-th output character, which holds as long as each input code yields
    // one character. Shift bytes have no entry.
    std::vector<std::pair<uint32_t, uint8_t>> at;  // offset and length of each input character
    explicit InputChars(const Bytes& in) {
        at.reserve(in.size());
        scan_cp935(in.data(), in.size(), [&](size_t off, size_t len) {
            at.emplace_back(static_cast<uint32_t>(off), static_cast<uint8_t>(len));
        });
    }
    std::string code(const Bytes& in, size_t ch) const {
        // An output can hold more characters than the input has codes, so the index may run past
        // the list.
        if (ch >= at.size()) return "?";
        char buf[16];
        auto [off, len] = at[ch];
        if (len == 1) std::snprintf(buf, sizeof buf, "0x%02X", in[off]);
        else std::snprintf(buf, sizeof buf, "0x%02X%02X", in[off], in[off + 1]);
        return buf;
    }
};

// Compares v's output with the reference output; fills v.check and prints
// the details of a difference.
void check_output(Variant& v, const Variant& ref, const Bytes& input,
                  std::optional<InputChars>& input_chars) {
    const Bytes& a = ref.output;
    const Bytes& b = v.output;
    if (a == b) {
        v.check = "identical";
        return;
    }
    // Built at the first difference and then kept for the other rows of this corpus, so a run in
    // which all outputs agree does not pay for it.
    if (!input_chars) input_chars.emplace(input);
    // With both ends given, mismatch stops at the end of the shorter output. If the reference is a
    // prefix of the other output, first equals a.size() and its code point prints as "(end)".
    size_t first = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
    size_t ch = count_chars(a, std::min(first, a.size()));
    std::vector<uint32_t> ca = decode_utf8(a), cb = decode_utf8(b);
    std::printf(
        "  %s differs from %s: first difference at output byte %zu, character %zu "
        "(input code %s at input byte %u): %s vs %s\n",
        v.name.c_str(), ref.name.c_str(), first, ch, input_chars->code(input, ch).c_str(),
        ch < input_chars->at.size() ? input_chars->at[ch].first : 0u,
        cp_str(code_point_at(a, first)).c_str(), cp_str(code_point_at(b, first)).c_str());
    // With unequal counts, position i may stand for different input characters in the two outputs,
    // so a pair-by-pair list would mislead and is left out.
    if (ca.size() != cb.size()) {
        std::printf("    character counts differ: %zu vs %zu (output bytes %zu vs %zu)\n",
                    ca.size(), cb.size(), a.size(), b.size());
        v.check = "DIFFERS (length)";
        return;
    }
    // Same character count: list the distinct code-to-code differences.
    std::map<std::pair<uint32_t, uint32_t>, std::pair<size_t, size_t>> kinds;  // -> count, example
    size_t diffs = 0;
    for (size_t i = 0; i < ca.size(); ++i)
        if (ca[i] != cb[i]) {
            ++diffs;
            auto& k = kinds[{ca[i], cb[i]}];
            // The old count is 0 at the first sighting of a pair, so second keeps the earliest
            // character index, which serves as the example input code below.
            if (k.first++ == 0) k.second = i;
        }
    std::printf("    %zu of %zu characters differ, %zu distinct mappings:\n", diffs, ca.size(),
                kinds.size());
    size_t shown = 0;
    for (auto& [pair, info] : kinds) {
        // The map is ordered by the reference's code point and then by the other one, so the
        // twelve kinds printed are the lowest, not the most frequent.
        if (++shown > 12) {
            std::printf("    ...\n");
            break;
        }
        std::printf("      input %s: %s vs %s (%zu times)\n",
                    input_chars->code(input, info.second).c_str(), cp_str(pair.first).c_str(),
                    cp_str(pair.second).c_str(), info.first);
    }
    v.check = "DIFFERS (" + std::to_string(diffs) + " chars)";
}

// ---------------------------------------------------------------------------
// Timing

double median(std::vector<double> v) {
    // Sorts its own copy, so the caller keeps the order of the rounds. Seven values give v[3];
    // four give the mean of v[1] and v[2]. The list must not be empty: callers test secs first,
    // and rounds is at least 1.
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Open+close pairs per second: calibrated to about 50 ms a round, median of rounds.
template <class F>
double pairs_per_second(F&& once, int rounds) {
    // Grows the batch eightfold until one takes over 10 ms, then scales it to 50 ms: if 1024 pairs
    // take 0.02 s, the count becomes 1024 * 0.05 / 0.02 = 2560. The limit near 2^30 ends the
    // search for a call too fast to measure, and the 1e-9 floor prevents a division by zero.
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

std::string ratio_str(double mine, double theirs) {
    // A time of 0 stands for "no such row" and prints as a dash; the negated tests catch NaN too.
    // With 0.05 s here and 0.10 s there the result is 2.00x.
    if (!(mine > 0) || !(theirs > 0)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", theirs / mine);
    return buf;
}

}  // namespace

// Loads the peers once, then for each corpus builds the rows, checks their outputs untimed, times
// them and prints a table; the open+close rates come last. A peer that does not load costs its own
// rows, not the run. A corpus that cannot be loaded, or that no row can convert, ends the run with
// code 1.
int main(int argc, char** argv) {
    Options opt = parse_args(argc, argv);

    std::printf("cp935_bench: code page 935 -> UTF-8\n");
    std::printf("  cpu      %s, %u hardware threads\n", cpu_model().c_str(),
                std::thread::hardware_concurrency());
    std::printf("  build    %s, compiler %s\n", CP935_BENCH_BUILD_TYPE, __VERSION__);
    std::printf("  glibc    %s\n", gnu_get_libc_version());
#ifdef CP935_BENCH_HAVE_ICU
    {
        UVersionInfo vi;
        char vs[U_MAX_VERSION_STRING_LENGTH];
        u_getVersion(vi);
        u_versionToString(vi, vs);
        std::printf("  ICU      %s\n", vs);
    }
#else
    std::printf("  ICU      not built in (not found at configure time): ICU peer skipped\n");
#endif
    std::printf("  module   %s\n", opt.module.c_str());
    for (const auto& v : opt.variants)
        std::printf("  variant  [%s] %s\n", v.label.c_str(), v.path.c_str());
    std::printf("  rounds   %d (median shown), streamed pieces of %zu bytes\n", opt.rounds,
                opt.piece);

    // Peers.
    Module mod;
    bool have_module = mod.load(opt.module);
    if (!have_module) std::printf("  module peer skipped: %s\n", mod.error.c_str());
    std::vector<std::unique_ptr<Module>> variant_mods;
    for (const auto& v : opt.variants) {
        // Added before loading and kept even when that fails, so that variant_mods[k] stays in
        // step with opt.variants[k]. The unique_ptr keeps each Module at a fixed address while the
        // vector grows.
        variant_mods.push_back(std::make_unique<Module>());
        if (!variant_mods.back()->load(v.path))
            std::printf("  variant [%s] skipped: %s\n", v.label.c_str(),
                        variant_mods.back()->error.c_str());
    }

    iconv_t gcd = iconv_open("UTF-8", "IBM935");
    bool have_glibc = gcd != reinterpret_cast<iconv_t>(-1);
    if (!have_glibc)
        std::printf("  glibc peer skipped: iconv_open(UTF-8, IBM935): %s\n", std::strerror(errno));

#ifdef CP935_BENCH_HAVE_ICU
    IcuPeer icu;
    bool have_icu = icu.open();
    if (!have_icu) std::printf("  ICU peer skipped: %s\n", icu.error.c_str());
#endif

    DenseTable dense;
    // The table is filled through glibc, so without that peer there is no dense row. Building it
    // here keeps the cost out of the timed rounds.
    bool have_dense = have_glibc && dense.build();

    for (const std::string& corpus_path : opt.corpora) {
        std::optional<Corpus> corpus = load_corpus(opt, corpus_path);
        if (!corpus) return 1;
        const Bytes& input = corpus->bytes;
        const size_t n = input.size();
        // The spare room also covers the dense decoder, whose last four-byte store can reach past
        // the last character.
        const size_t cap = 4 * n + 4096;  // UTF-8 needs at most 3 bytes per input byte
        std::printf("\n== corpus %s: %zu bytes x %zu copies = %zu bytes (%.1f MB)%s\n",
                    corpus_path.c_str(), corpus->file_size, corpus->copies, n, n / 1e6,
                    corpus->si_appended ? ", SI added after each copy" : "");
        std::vector<Variant> vs;
        auto add = [&](std::string name, std::string peer, bool pieces, bool available, RunFn fn) {
            Variant v;
            v.name = std::move(name);
            v.peer = std::move(peer);
            v.pieces = pieces;
            v.reference = v.peer == "reference";
            v.run = std::move(fn);
            if (!available) v.skip = "not available";
            // With --only the glibc row may be filtered out. The first remaining row that runs
            // then becomes the reference, and ratios against a peer with no row print as a dash.
            if (!opt.only.empty() && v.name.find(opt.only) == std::string::npos) return;
            vs.push_back(std::move(v));
        };
        const size_t piece = opt.piece;
        auto module_call = [&mod](const char** ib, size_t* il, char** ob, size_t* ol) {
            return mod.iconv(mod.cd, ib, il, ob, ol);
        };
        auto glibc_call = [gcd](const char** ib, size_t* il, char** ob, size_t* ol) {
            // glibc declares the input as char**, although iconv does not write to the input
            // bytes; the cast just fits the types.
            return iconv(gcd, const_cast<char**>(ib), il, ob, ol);
        };
        // Whole KiB are shown as such: 65536 gives "64 KiB pieces", while 1000 gives "1000 B
        // pieces".
        std::string piece_label = std::to_string(piece % 1024 ? piece : piece / 1024) +
                                  (piece % 1024 ? " B" : " KiB") + " pieces";

        // The first row is the reference output for the check.
        add("glibc iconv, one call", "glibc", false, have_glibc,
            [&](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                return run_iconv_shaped(glibc_call, in, len, out, c, 0);
            });
        add("glibc iconv, " + piece_label, "glibc", true, have_glibc,
            [&](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                return run_iconv_shaped(glibc_call, in, len, out, c, piece);
            });
        add("module, one call", "module", false, have_module,
            [&](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                return run_iconv_shaped(module_call, in, len, out, c, 0);
            });
        add("module, " + piece_label, "module", true, have_module,
            [&](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                return run_iconv_shaped(module_call, in, len, out, c, piece);
            });
        for (size_t k = 0; k < opt.variants.size(); ++k) {
            Module* vm = variant_mods[k].get();
            const std::string label = "module [" + opt.variants[k].label + "]";
            // Captured by value in the rows below, because this closure ends with the loop pass
            // while the rows stay in vs until the corpus is done. The closures of the other peers
            // live as long as vs, so those rows may refer to them.
            auto call = [vm](const char** ib, size_t* il, char** ob, size_t* ol) {
                return vm->iconv(vm->cd, ib, il, ob, ol);
            };
            add(label + ", one call", "module", false, vm->cd != nullptr,
                [call](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                    return run_iconv_shaped(call, in, len, out, c, 0);
                });
            add(label + ", " + piece_label, "module", true, vm->cd != nullptr,
                [call, piece](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                    return run_iconv_shaped(call, in, len, out, c, piece);
                });
        }
#ifdef CP935_BENCH_HAVE_ICU
        // Has the same peer name and feeding mode as the convertEx row below, so the one-call ICU
        // baseline is the faster of the two.
        add("ICU, one call (toAlgorithmic)", "icu", false, have_icu,
            [&](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                return icu.to_algorithmic(in, len, out, c);
            });
        add("ICU, one call (convertEx)", "icu", false, have_icu,
            [&](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                return icu.convert(in, len, out, c, 0);
            });
        add("ICU, " + piece_label, "icu", true, have_icu,
            [&](const unsigned char* in, size_t len, unsigned char* out, size_t c) {
                return icu.convert(in, len, out, c, piece);
            });
#endif
        add("dense table (reference)", "reference", false, have_dense,
            [&](const unsigned char* in, size_t len, unsigned char* out, size_t) {
                return RunResult{true, dense.decode(in, len, out), {}};
            });

        // One output buffer for the timed runs, touched before timing.
        Bytes outbuf(cap, 0);

        // Untimed check runs.
        Variant* ref = nullptr;
        for (auto& v : vs) {
            if (!v.skip.empty()) continue;
            RunResult r = v.run(input.data(), n, outbuf.data(), cap);
            if (!r.ok) {
                v.skip = "failed: " + r.error;
                continue;
            }
            // Copied out because the next row writes into the same buffer.
            v.output.assign(outbuf.begin(), outbuf.begin() + r.out_len);
            // Points into vs, so no row may be added from here on: a reallocation would leave it
            // dangling.
            if (!ref) ref = &v;
        }
        if (!ref) {
            std::fprintf(stderr, "cp935_bench: no variant could convert the corpus\n");
            return 1;
        }
        // Counted once from the reference and used for the ns/char of all rows. It must happen
        // before the outputs are released below.
        const size_t chars = count_chars(ref->output, ref->output.size());
        std::printf("  output   %zu bytes, %zu characters (from %s)\n\n", ref->output.size(), chars,
                    ref->name.c_str());

        std::printf("output check against %s:\n", ref->name.c_str());
        std::optional<InputChars> input_chars;
        bool all_same = true;
        for (auto& v : vs) {
            if (&v == ref) {
                v.check = "reference";
                continue;
            }
            if (!v.skip.empty()) {
                v.check = "-";
                std::printf("  %s: %s\n", v.name.c_str(), v.skip.c_str());
                continue;
            }
            check_output(v, *ref, input, input_chars);
            if (v.check != "identical") all_same = false;
        }
        // A streamed variant that differs from its own one-call output points at
        // piece handling rather than at the mapping.
        for (auto& v : vs) {
            if (!v.pieces || !v.skip.empty()) continue;
            for (auto& w : vs)
                if (!w.pieces && w.peer == v.peer && w.skip.empty() && w.output != v.output)
                    std::printf("  %s differs from %s: piece handling\n", v.name.c_str(),
                                w.name.c_str());
        }
        size_t skipped = 0;
        for (auto& v : vs) skipped += !v.skip.empty();
        if (!all_same)
            std::printf("  NOT all outputs are identical (see above); timing goes on\n\n");
        else if (skipped)
            std::printf("  outputs of all variants that ran are byte-identical (%zu skipped)\n\n",
                        skipped);
        else std::printf("  all outputs byte-identical\n\n");
        // Swapping with an empty vector gives the memory back, which clear() would not. The
        // reference output goes as well.
        for (auto& v : vs) Bytes().swap(v.output);

        // Timed rounds, the variants in turn within each round.
        for (int round = 0; round < opt.rounds; ++round) {
            // Taking the rows in turn spreads slow changes of the machine, such as its clock rate,
            // over all of them instead of burdening the row that happens to run then.
            for (auto& v : vs) {
                if (!v.skip.empty()) continue;
                auto t0 = Clock::now();
                RunResult r = v.run(input.data(), n, outbuf.data(), cap);
                double s = seconds_since(t0);
                if (!r.ok) {
                    // Times from earlier rounds stay in secs, but a set skip keeps the row out of
                    // later rounds, the baselines and the figures of the table.
                    v.skip = "failed in round " + std::to_string(round) + ": " + r.error;
                    continue;
                }
                v.secs.push_back(s);
            }
        }

        // Baselines of the same feeding mode: the fastest row of that peer.
        auto best = [&](const std::string& peer, bool pieces) {
            // Doubles as the "none yet" mark: if no row of that peer and mode was timed, 0 comes
            // back and ratio_str prints a dash.
            double b = 0;
            for (auto& v : vs)
                if (v.peer == peer && v.pieces == pieces && v.skip.empty() && !v.secs.empty()) {
                    double m = median(v.secs);
                    if (b == 0 || m < b) b = m;
                }
            return b;
        };

        std::printf(
            "conversion, median of %d rounds; vs glibc / vs ICU = their time / this time "
            "in the same feeding mode (>1: faster); vs dense = the dense table's one-call time / "
            "this time\n",
            opt.rounds);
        // The dense decoder has a one-call row and no streamed one, so streamed rows are also
        // measured against its one-call time.
        const double dense_secs = best("reference", false);
        std::printf("%-44s %9s %9s %9s %8s %9s  %s\n", "variant", "MB/s", "ns/char", "vs glibc",
                    "vs ICU", "vs dense", "output");
        for (auto& v : vs) {
            if (!v.skip.empty() || v.secs.empty()) {
                std::printf("%-44s %9s %9s %9s %8s %9s  %s\n", v.name.c_str(), "-", "-", "-", "-",
                            "-", v.skip.empty() ? "-" : v.skip.c_str());
                continue;
            }
            // 30,000,000 bytes in a median of 0.06 s print as 500.0 MB/s; with 15,000,000 output
            // characters that is 4.00 ns/char.
            double m = median(v.secs);
            std::printf("%-44s %9.1f %9.2f %9s %8s %9s  %s\n", v.name.c_str(), n / m / 1e6,
                        m * 1e9 / chars, ratio_str(m, best("glibc", v.pieces)).c_str(),
                        ratio_str(m, best("icu", v.pieces)).c_str(),
                        ratio_str(m, dense_secs).c_str(), v.check.c_str());
        }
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
    struct OC {
        std::string name;
        double rate;
    };
    // The peers measured here are loaded already and hold an open handle, so the rates show
    // repeated opens, not the cost of the first load.
    std::vector<OC> oc;
    if (have_module) {
        // Set inside the timed function, because a failed open may return sooner and make the rate
        // look better; the row name then says so.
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
        Module* vm = variant_mods[k].get();
        if (!vm->cd) continue;
        oc.push_back({"module [" + opt.variants[k].label + "] open+close",
                      pairs_per_second(
                          [vm] {
                              conv_state* h = vm->open();
                              if (!Module::bad(h)) vm->close(h);
                          },
                          opt.rounds)});
    }
    if (have_glibc)
        oc.push_back(
            {"glibc iconv_open+iconv_close", pairs_per_second(
                                                 [] {
                                                     iconv_t h = iconv_open("UTF-8", "IBM935");
                                                     if (h != reinterpret_cast<iconv_t>(-1))
                                                         iconv_close(h);
                                                 },
                                                 opt.rounds)});
#ifdef CP935_BENCH_HAVE_ICU
    if (have_icu)
        oc.push_back({"ICU ucnv_open+ucnv_close", pairs_per_second(
                                                      [] {
                                                          // Set anew for each pair, since ICU functions do
                                                          // nothing when handed an error code that already
                                                          // shows a failure.
                                                          UErrorCode err = U_ZERO_ERROR;
                                                          UConverter* h =
                                                              ucnv_open("ibm-935", &err);
                                                          if (U_SUCCESS(err)) ucnv_close(h);
                                                      },
                                                      opt.rounds)});
#endif
    double glibc_rate = 0, icu_rate = 0;
    for (auto& o : oc) {
        // The baselines are found by the start of the row name, so renaming the glibc or ICU row
        // above would turn its ratio column into dashes.
        if (o.name.rfind("glibc", 0) == 0) glibc_rate = o.rate;
        if (o.name.rfind("ICU", 0) == 0) icu_rate = o.rate;
    }
    // Rates are turned into times because ratio_str compares times: 2,000,000 pairs/s against
    // 1,000,000 for glibc is 500 ns against 1000 ns, printed as 2.00x. A missing baseline is
    // passed as 0 and prints a dash.
    for (auto& o : oc)
        std::printf("%-44s %12.0f %9.1f %9s %8s\n", o.name.c_str(), o.rate, 1e9 / o.rate,
                    ratio_str(1 / o.rate, glibc_rate ? 1 / glibc_rate : 0).c_str(),
                    ratio_str(1 / o.rate, icu_rate ? 1 / icu_rate : 0).c_str());
    if (have_glibc) iconv_close(gcd);
    return 0;
}
