// UTF-8 -> code page 935 throughput of the UTF-8%IBM-CP935 module, measured
// in one process against glibc iconv (UTF-8 -> IBM935) and ICU (UTF-8 ->
// ibm-935 through ucnv_convertEx) on the same corpus, in one call and in
// input pieces.
//
//   reverse_bench [--corpus FILE] [--size MB] [--rounds N] [--piece KIB]
//                 [--module PATH] [--variant LABEL=PATH]...
//
// Beside the module (which picks its run kernel at run time) come builds of
// it that fix the kernel: portable, AVX-512 and the per-character loop alone
// (bench/CMakeLists.txt), or the builds given by --variant.
//
// Every variant first converts the corpus once untimed, and its output is
// compared byte for byte with glibc's one-call output before any timing.
// Timed rounds run the variants in turn; the table shows the medians.

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "icv/icv.h"

#ifdef CP935_BENCH_HAVE_ICU
#include <unicode/ucnv.h>
#include <unicode/uversion.h>
#endif

#ifndef CP935_BENCH_REVERSE_MODULE_PATH
// Used when the build does not define the macro; the path is relative, so it resolves against the
// directory the benchmark is started from.
#define CP935_BENCH_REVERSE_MODULE_PATH "lib/iconv/UTF-8%IBM-CP935.so"
#endif
#ifndef CP935_BENCH_REVERSE_CORPUS
#define CP935_BENCH_REVERSE_CORPUS "tests/data/zh_text.utf8"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// One fixed-kernel build to load: the label goes into the table rows, the path to dlopen.
struct VariantModule {
    std::string label;
    std::string path;
};

// Builds compared when no --variant is given. Without CP935_BENCH_REVERSE_VARIANT_DIR the list is
// empty and just the peers and the main module run. The macro must be a string literal, because it
// is joined to the path by literal concatenation.
std::vector<VariantModule> default_variant_modules() {
    std::vector<VariantModule> v;
#ifdef CP935_BENCH_REVERSE_VARIANT_DIR
    v.push_back({"portable", CP935_BENCH_REVERSE_VARIANT_DIR "/portable/UTF-8%IBM-CP935.so"});
    v.push_back({"avx512", CP935_BENCH_REVERSE_VARIANT_DIR "/avx512/UTF-8%IBM-CP935.so"});
    v.push_back({"per-character loop", CP935_BENCH_REVERSE_VARIANT_DIR "/loop/UTF-8%IBM-CP935.so"});
#endif
    return v;
}

struct Options {
    std::string corpus = CP935_BENCH_REVERSE_CORPUS;
    std::string module = CP935_BENCH_REVERSE_MODULE_PATH;
    std::vector<VariantModule> variants = default_variant_modules();
    // Set by the first --variant, so that option replaces the default builds and later ones
    // append.
    bool variants_given = false;
    double size_mb = 30.0;
    int rounds = 7;
    // In bytes, although --piece is given in KiB.
    size_t piece = 64 * 1024;
};

// Every option takes a value, so the missing-value check comes before the name is looked at: a
// lone trailing word of any kind exits with status 2.
Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "reverse_bench: %s needs a value\n", a.c_str());
            std::exit(2);
        }
        const char* v = argv[++i];
        if (a == "--corpus") o.corpus = v;
        else if (a == "--module") o.module = v;
        else if (a == "--size") o.size_mb = std::atof(v);
        else if (a == "--rounds") o.rounds = std::max(1, std::atoi(v));
        else if (a == "--piece") o.piece = std::max(1, std::atoi(v)) * size_t{1024};
        else if (a == "--variant") {
            const std::string lp = v;
            // Splits at the first '=', so the path may itself contain '='.
            const size_t eq = lp.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "reverse_bench: --variant wants LABEL=PATH\n");
                std::exit(2);
            }
            if (!o.variants_given) o.variants.clear();
            o.variants_given = true;
            o.variants.push_back({lp.substr(0, eq), lp.substr(eq + 1)});
        } else {
            std::fprintf(stderr,
                         "usage: reverse_bench [--corpus FILE] [--size MB] [--rounds N] "
                         "[--piece KIB] [--module PATH] [--variant LABEL=PATH]...\n");
            std::exit(2);
        }
    }
    return o;
}

// Outcome of one full conversion; out_len counts on success, error on failure.
struct Result {
    bool ok = true;
    size_t out_len = 0;
    std::string error;
};

Result failed(std::string why) { return Result{false, 0, std::move(why)}; }

// An iconv(3)-shaped call over the input: whole (piece == 0), or read
// `piece` bytes at a time, a character cut at a piece's end (EINVAL) joining
// the next piece; then the flush.
template <class Conv>
Result run_iconv_shaped(Conv&& conv, const unsigned char* in, size_t n, unsigned char* out,
                        size_t cap, size_t piece) {
    const char* base = reinterpret_cast<const char*>(in);
    const char* ip = base;
    const char* end = base + n;
    char* op = reinterpret_cast<char*>(out);
    size_t oleft = cap;
    // End of the input "read" so far. ip trails it by whatever the converter has left unconsumed.
    const char* read_end = piece ? base : end;
    do {
        read_end = piece ? read_end + std::min<size_t>(piece, end - read_end) : end;
        // Counted from ip, not from the previous read_end, so the bytes of a cut character are
        // offered again with the next piece. With 3-byte characters and a piece of 4, the first
        // call takes 3 bytes and leaves 1, and the second call sees 8 - 3 = 5 bytes.
        size_t ileft = read_end - ip;
        if (conv(&ip, &ileft, &op, &oleft) == static_cast<size_t>(-1)) {
            // The continue jumps to the loop condition, which holds here, so the next piece is
            // read. EINVAL with no input left means the corpus ends inside a character and counts
            // as a failure.
            if (errno == EINVAL && read_end < end) continue;
            return failed(std::string(std::strerror(errno)) + " at input byte " +
                          std::to_string(ip - base));
        }
    } while (read_end < end);
    // A null input asks for the return to the initial shift state: a pending SI is written and
    // counted in the length, and the descriptor is ready for the next run from the start of the
    // corpus.
    if (conv(nullptr, nullptr, &op, &oleft) == static_cast<size_t>(-1)) return failed("flush");
    return Result{true, static_cast<size_t>(op - reinterpret_cast<char*>(out)), {}};
}

// A converter module opened directly through its _icv_ entry points, without going through
// iconv_open. The library stays mapped and cd stays open for the life of the process, since the
// variants call them in every round.
struct Module {
    icv_iconv_fn* iconv = nullptr;
    conv_state* cd = nullptr;
    std::string error;
    bool load(const std::string& path) {
        // The builds export the same symbol names. RTLD_LOCAL keeps one build's symbols from
        // serving another, and RTLD_NOW reports unresolved symbols here, not during a run.
        void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) {
            error = dlerror();
            return false;
        }
        auto open = reinterpret_cast<icv_open_fn*>(dlsym(dl, "_icv_open"));
        iconv = reinterpret_cast<icv_iconv_fn*>(dlsym(dl, "_icv_iconv"));
        if (!open || !iconv) {
            error = "missing _icv_open or _icv_iconv";
            return false;
        }
        cd = open();
        if (cd == ICV_OPEN_FAILED) {
            error = "_icv_open failed";
            return false;
        }
        return true;
    }
};

#ifdef CP935_BENCH_HAVE_ICU
// ICU's route from UTF-8 to the code page, through a UTF-16 pivot buffer that is reused by every
// run.
struct Icu {
    UConverter* utf8 = nullptr;
    UConverter* dst = nullptr;
    std::vector<UChar> pivot = std::vector<UChar>(4096);
    // ICU calls do nothing when the error code already holds a failure, so one check at the end
    // covers both opens.
    bool open() {
        UErrorCode e = U_ZERO_ERROR;
        utf8 = ucnv_open("UTF-8", &e);
        dst = ucnv_open("ibm-935", &e);
        return U_SUCCESS(e);
    }
    Result convert(const unsigned char* in, size_t n, unsigned char* out, size_t cap,
                   size_t piece) {
        const char* s = reinterpret_cast<const char*>(in);
        const char* end = s + n;
        char* t = reinterpret_cast<char*>(out);
        // Both pivot pointers live across the pieces, because UTF-16 units may still wait in the
        // buffer between calls.
        UChar* ps = pivot.data();
        UChar* pt = pivot.data();
        bool first = true;
        do {
            const char* slimit = piece ? s + std::min<size_t>(piece, end - s) : end;
            UErrorCode e = U_ZERO_ERROR;
            // The reset flag is set for the first piece, which clears state left by an earlier
            // run; the flush flag is set for the last. A character cut between pieces is held
            // inside the converter, so no bytes are carried over here as in run_iconv_shaped.
            ucnv_convertEx(dst, utf8, &t, reinterpret_cast<char*>(out) + cap, &s, slimit,
                           pivot.data(), &ps, &pt, pivot.data() + pivot.size(), first,
                           slimit == end, &e);
            first = false;
            if (U_FAILURE(e)) return failed(std::string("ucnv_convertEx: ") + u_errorName(e));
        } while (s < end);
        return Result{true, static_cast<size_t>(t - reinterpret_cast<char*>(out)), {}};
    }
};
#endif

// One table row. An empty skip means the variant takes part; otherwise it holds the reason printed
// in place of figures. peer and pieces together are the key by which time_of finds the row to
// compare with.
struct Variant {
    std::string name;
    std::string peer;
    bool pieces = false;
    std::function<Result(const unsigned char*, size_t, unsigned char*, size_t)> run;
    std::string skip;
    std::string check;
    std::vector<double> secs;
};

// Takes a copy, so sorting leaves the caller's times in round order. v must not be empty. For an
// even count it picks the upper middle value: index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string cpu_model() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_args(argc, argv);
    std::ifstream f(opt.corpus, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (file.empty()) {
        std::fprintf(stderr, "reverse_bench: cannot read %s\n", opt.corpus.c_str());
        return 1;
    }
    // Rounded down, but at least one copy: 30 MB over a 7,000,000-byte file gives 4, and a file
    // larger than the size is used whole.
    const size_t copies = std::max<size_t>(1, static_cast<size_t>(opt.size_mb * 1e6 / file.size()));
    Bytes input;
    for (size_t i = 0; i < copies; ++i) input.insert(input.end(), file.begin(), file.end());
    const size_t n = input.size();
    size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so E4 B8 AD adds 1.
    for (unsigned char b : input) chars += (b & 0xC0) != 0x80;
    // A 2-byte character reaches the bound exactly, 2 * 2 = 4.
    const size_t cap = 2 * n + 4096;  // at most 4 bytes (SO, pair, SI) per 3-byte character

    std::printf("reverse_bench: UTF-8 -> code page 935\n");
    std::printf("  cpu      %s, %u hardware threads\n", cpu_model().c_str(),
                std::thread::hardware_concurrency());
    std::printf("  glibc    %s\n", gnu_get_libc_version());
#ifdef CP935_BENCH_HAVE_ICU
    UVersionInfo vi;
    char version[U_MAX_VERSION_STRING_LENGTH];
    u_getVersion(vi);
    u_versionToString(vi, version);
    std::printf("  ICU      %s\n", version);
#endif
    std::printf("  module   %s\n", opt.module.c_str());
    std::printf("  corpus   %s: %zu bytes x %zu = %zu bytes, %zu characters\n", opt.corpus.c_str(),
                file.size(), copies, n, chars);

    Module mod;
    // A module that does not load costs its own rows, not the whole run.
    const bool have_module = mod.load(opt.module);
    if (!have_module) std::printf("  module skipped: %s\n", mod.error.c_str());
    // iconv_open takes the target first, then the source.
    iconv_t gcd = iconv_open("IBM935", "UTF-8");
    const bool have_glibc = gcd != reinterpret_cast<iconv_t>(-1);
    auto module_call = [&](const char** ib, size_t* il, char** ob, size_t* ol) {
        return mod.iconv(mod.cd, ib, il, ob, ol);
    };
    auto glibc_call = [&](const char** ib, size_t* il, char** ob, size_t* ol) {
        // The cast is needed because glibc declares the input as char**.
        return iconv(gcd, const_cast<char**>(ib), il, ob, ol);
    };
    const size_t piece = opt.piece;
    const std::string pl = std::to_string(piece / 1024) + " KiB pieces";
    std::vector<Variant> vs;
    // Order of the calls matters: the glibc one-call row must come first, since the check below
    // takes the first output as its reference.
    auto add = [&](std::string name, std::string peer, bool pieces, auto run, std::string skip) {
        Variant v;
        v.name = std::move(name);
        v.peer = std::move(peer);
        v.pieces = pieces;
        v.run = run;
        v.skip = std::move(skip);
        vs.push_back(std::move(v));
    };
    add(
        "glibc iconv, one call", "glibc", false,
        [&](auto in, auto len, auto out, auto c) {
            return run_iconv_shaped(glibc_call, in, len, out, c, 0);
        },
        have_glibc ? "" : "no IBM935 converter");
    add(
        "glibc iconv, " + pl, "glibc", true,
        [&](auto in, auto len, auto out, auto c) {
            return run_iconv_shaped(glibc_call, in, len, out, c, piece);
        },
        have_glibc ? "" : "no IBM935 converter");
    add(
        "module (auto), one call", "module", false,
        [&](auto in, auto len, auto out, auto c) {
            return run_iconv_shaped(module_call, in, len, out, c, 0);
        },
        have_module ? "" : mod.error);
    add(
        "module (auto), " + pl, "module", true,
        [&](auto in, auto len, auto out, auto c) {
            return run_iconv_shaped(module_call, in, len, out, c, piece);
        },
        have_module ? "" : mod.error);
    // Held by pointer so that a Module keeps its address when the vector grows; the calls below
    // store that address.
    std::vector<std::unique_ptr<Module>> variant_mods;
    for (const VariantModule& vm : opt.variants) {
        variant_mods.push_back(std::make_unique<Module>());
        Module* m = variant_mods.back().get();
        const std::string skip = m->load(vm.path) ? "" : m->error;
        std::printf("  variant  [%s] %s%s\n", vm.label.c_str(), vm.path.c_str(),
                    skip.empty() ? "" : " (skipped)");
        auto call = [m](const char** ib, size_t* il, char** ob, size_t* ol) {
            return m->iconv(m->cd, ib, il, ob, ol);
        };
        add(
            "[" + vm.label + "] one call", "variant", false,
            [call](auto in, auto len, auto out, auto c) {
                return run_iconv_shaped(call, in, len, out, c, 0);
            },
            skip);
        add(
            "[" + vm.label + "] " + pl, "variant", true,
            [call, piece](auto in, auto len, auto out, auto c) {
                return run_iconv_shaped(call, in, len, out, c, piece);
            },
            skip);
    }
#ifdef CP935_BENCH_HAVE_ICU
    Icu icu;
    const bool have_icu = icu.open();
    add(
        "ICU, one call (convertEx)", "icu", false,
        [&](auto in, auto len, auto out, auto c) { return icu.convert(in, len, out, c, 0); },
        have_icu ? "" : "no ibm-935");
    add(
        "ICU, " + pl, "icu", true,
        [&](auto in, auto len, auto out, auto c) { return icu.convert(in, len, out, c, piece); },
        have_icu ? "" : "no ibm-935");
#endif

    // Shared by all variants, so each run overwrites the last one's output and the reference has
    // to be a copy.
    Bytes outbuf(cap, 0);
    Bytes reference;
    std::printf("\noutput check against glibc iconv, one call:\n");
    for (Variant& v : vs) {
        if (!v.skip.empty()) continue;
        const Result r = v.run(input.data(), n, outbuf.data(), cap);
        if (!r.ok) {
            // A variant that fails here is left out of the timing, and the table shows why.
            v.skip = "failed: " + r.error;
            continue;
        }
        if (reference.empty()) {
            reference.assign(outbuf.begin(), outbuf.begin() + r.out_len);
            v.check = "reference";
            continue;
        }
        // Lengths are compared first, which keeps memcmp within the reference. A variant that
        // differs is still timed, with the mark in its row.
        const bool same = r.out_len == reference.size() &&
                          std::memcmp(outbuf.data(), reference.data(), r.out_len) == 0;
        v.check = same ? "identical" : "DIFFERS";
        std::printf("  %-32s %s\n", v.name.c_str(), v.check.c_str());
    }

    // Rounds are the outer loop, so slow drift in clock speed or load spreads over the variants
    // instead of hitting one of them.
    for (int round = 0; round < opt.rounds; ++round)
        for (Variant& v : vs) {
            if (!v.skip.empty()) continue;
            const auto t0 = Clock::now();
            const Result r = v.run(input.data(), n, outbuf.data(), cap);
            v.secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            // The time of a failed run is already stored, but a set skip keeps the row out of the
            // figures and out of time_of.
            if (!r.ok) v.skip = "failed: " + r.error;
        }

    auto time_of = [&](const std::string& peer, bool pieces) {
        for (Variant& v : vs)
            if (v.peer == peer && v.pieces == pieces && v.skip.empty()) return median(v.secs);
        // Zero stands for "no such peer ran"; ratio prints it as "-".
        return 0.0;
    };
    // Above 1 means this row is faster: 0.09 s for the peer against 0.03 s gives 3.00x.
    auto ratio = [](double base, double mine) {
        if (base == 0) return std::string("-");
        char b[32];
        std::snprintf(b, sizeof b, "%.2fx", base / mine);
        return std::string(b);
    };
    std::printf(
        "\nmedian of %d rounds; x glibc / x ICU = their time / this time in the same feeding "
        "mode\n",
        opt.rounds);
    std::printf("%-32s %9s %9s %9s %8s  %s\n", "variant", "MB/s", "ns/char", "x glibc", "x ICU",
                "output");
    for (Variant& v : vs) {
        if (!v.skip.empty()) {
            std::printf("%-32s %s\n", v.name.c_str(), v.skip.c_str());
            continue;
        }
        const double m = median(v.secs);
        // For 30,000,000 bytes holding 10,000,000 characters in 0.05 s this prints 600.0 MB/s and
        // 5.00 ns/char.
        std::printf("%-32s %9.1f %9.2f %9s %8s  %s\n", v.name.c_str(), n / m / 1e6, m * 1e9 / chars,
                    ratio(time_of("glibc", v.pieces), m).c_str(),
                    ratio(time_of("icu", v.pieces), m).c_str(), v.check.c_str());
    }
    return 0;
}
