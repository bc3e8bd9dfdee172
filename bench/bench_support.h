// What the two throughput benchmarks share (decode_bench: decode, code page
// 935 -> UTF-8; encode_bench: encode, UTF-8 -> code page 935): options,
// the environment header, the module and its kernel variants loaded by path,
// the glibc and ICU drivers, the iconv(3)-shaped feeding, the rows, the
// output check, the timed rounds and the table.
#pragma once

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
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "icv/icv.h"

#ifdef CP935_BENCH_HAVE_ICU
#include <unicode/ucnv.h>
#include <unicode/uversion.h>
#endif

#ifndef CP935_BENCH_BUILD_TYPE
#define CP935_BENCH_BUILD_TYPE "unknown"
#endif

namespace bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------------------
// Options

// Builds of the module that fix the run kernel, loaded beside the shipped
// module.
struct VariantModule {
    std::string label;  // "portable", "avx2", "per-character loop", ...
    std::string path;
};

// The variant builds of bench/CMakeLists.txt (CP935_BENCH_VARIANT_DIR):
// <dir>/<label>/<file> for each label, then the per-character loop
// (<dir>/loop/<file>); none in a build without them.
inline std::vector<VariantModule> variant_builds([[maybe_unused]] const std::string& file,
                                                 std::initializer_list<const char*> labels) {
    std::vector<VariantModule> v;
#ifdef CP935_BENCH_VARIANT_DIR
    const std::string dir = CP935_BENCH_VARIANT_DIR;
    for (const char* label : labels) v.push_back({label, dir + "/" + label + "/" + file});
    v.push_back({"per-character loop", dir + "/loop/" + file});
#else
    (void)labels;
#endif
    return v;
}

// What a benchmark is: its name, direction, default module, corpora and
// variants, and its glibc and ICU names of the two encodings.
struct Setup {
    const char* name;       // "decode_bench"
    const char* direction;  // "code page 935 -> UTF-8"
    std::string module;
    std::vector<std::string> corpora;
    std::vector<VariantModule> variants;
    const char* glibc_from;
    const char* glibc_to;
    const char* icu_from;
    const char* icu_to;
};

struct Options {
    std::vector<std::string> corpora;
    std::string module;
    std::vector<VariantModule> variants;
    std::string only;  // run only the rows whose name contains this
    double size_mb = 30.0;
    int rounds = 7;
    size_t piece = 64 * 1024;
};

[[noreturn]] inline void usage(const Setup& s, int code) {
    std::fprintf(code ? stderr : stdout,
                 "usage: %s [--corpus FILE]... [--size MB] [--rounds N] [--piece KIB]\n"
                 "       [--module PATH] [--variant LABEL=PATH]... [--only TEXT]\n"
                 "  --corpus FILE  input (%s), one table each (default: %s%s)\n"
                 "  --size MB      repeat whole copies of it to about MB megabytes (default 30)\n"
                 "  --rounds N     timed rounds; the table shows medians (default 7)\n"
                 "  --piece KIB    input piece size of the streamed variants (default 64)\n"
                 "  --module PATH  converter module to load (default %s)\n"
                 "  --variant L=P  another build of the module, rows labelled L (default: the\n"
                 "                 builds of bench/ that fix the run kernel)\n"
                 "  --only TEXT    run only the rows whose name contains TEXT (profiling)\n",
                 s.name, s.direction, s.corpora.empty() ? "" : s.corpora[0].c_str(),
                 s.corpora.size() > 1 ? " and more" : "", s.module.c_str());
    std::exit(code);
}

inline Options parse_args(const Setup& s, int argc, char** argv) {
    Options o;
    o.module = s.module;
    o.variants = s.variants;
    bool variants_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", s.name, a.c_str());
                usage(s, 2);
            }
            return argv[++i];
        };
        auto number = [&](const std::string& v) {
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(d > 0)) {
                std::fprintf(stderr, "%s: %s wants a positive number, got '%s'\n", s.name,
                             a.c_str(), v.c_str());
                usage(s, 2);
            }
            return d;
        };
        if (a == "--corpus") o.corpora.push_back(value());
        else if (a == "--variant") {
            const std::string v = value();
            const auto eq = v.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "%s: --variant wants LABEL=PATH\n", s.name);
                usage(s, 2);
            }
            if (!variants_given) o.variants.clear();
            variants_given = true;
            o.variants.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (a == "--only") o.only = value();
        else if (a == "--module") o.module = value();
        else if (a == "--size") o.size_mb = number(value());
        else if (a == "--rounds") o.rounds = std::max(1, static_cast<int>(number(value())));
        else if (a == "--piece")
            o.piece = std::max<size_t>(1, static_cast<size_t>(number(value()) * 1024));
        else if (a == "-h" || a == "--help") usage(s, 0);
        else {
            std::fprintf(stderr, "%s: unknown argument '%s'\n", s.name, a.c_str());
            usage(s, 2);
        }
    }
    if (o.corpora.empty()) o.corpora = s.corpora;
    return o;
}

// ---------------------------------------------------------------------------
// Environment

inline std::string cpu_model() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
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

// The header: the benchmark, the machine, the peers' versions, the module
// and its variants, the rounds.
inline void print_environment(const Setup& s, const Options& o, const char* build_type) {
    std::printf("%s: %s\n", s.name, s.direction);
    std::printf("  cpu      %s, %u hardware threads\n", cpu_model().c_str(),
                std::thread::hardware_concurrency());
    std::printf("  build    %s, compiler %s\n", build_type, __VERSION__);
    std::printf("  glibc    %s\n", gnu_get_libc_version());
#ifdef CP935_BENCH_HAVE_ICU
    UVersionInfo vi;
    char vs[U_MAX_VERSION_STRING_LENGTH];
    u_getVersion(vi);
    u_versionToString(vi, vs);
    std::printf("  ICU      %s\n", vs);
#else
    std::printf("  ICU      not built in (not found at configure time): ICU peer skipped\n");
#endif
    std::printf("  module   %s\n", o.module.c_str());
    for (const auto& v : o.variants)
        std::printf("  variant  [%s] %s\n", v.label.c_str(), v.path.c_str());
    std::printf("  rounds   %d (median shown), streamed pieces of %zu bytes\n", o.rounds, o.piece);
}

// ---------------------------------------------------------------------------
// Feeding

struct RunResult {
    bool ok = true;
    size_t out_len = 0;
    std::string error;
};

inline RunResult failed(std::string why) { return RunResult{false, 0, std::move(why)}; }

using RunFn =
    std::function<RunResult(const unsigned char* in, size_t n, unsigned char* out, size_t cap)>;

inline const char* errno_name(int e) {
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
// converter refused with EINVAL) plus the next read. Then the flush.
template <class Conv>
RunResult run_iconv_shaped(Conv&& conv, const unsigned char* in, size_t n, unsigned char* out,
                           size_t cap, size_t piece) {
    const char* base = reinterpret_cast<const char*>(in);
    const char* ip = base;
    const char* end = base + n;
    char* op = reinterpret_cast<char*>(out);
    size_t oleft = cap;
    char msg[160];
    const char* read_end = piece ? base : end;
    do {
        read_end = piece ? read_end + std::min<size_t>(piece, end - read_end) : end;
        size_t ileft = read_end - ip;
        size_t r = conv(&ip, &ileft, &op, &oleft);
        if (r == static_cast<size_t>(-1)) {
            int e = errno;
            if (e == EINVAL && read_end < end) continue;  // tail joins the next read
            std::snprintf(msg, sizeof msg, "%s at input byte %zu", errno_name(e),
                          static_cast<size_t>(ip - base));
            return failed(msg);
        }
        if (ileft != 0) {
            std::snprintf(msg, sizeof msg, "returned %zu with %zu input bytes left", r, ileft);
            return failed(msg);
        }
    } while (read_end < end);
    if (conv(nullptr, nullptr, &op, &oleft) == static_cast<size_t>(-1)) {
        std::snprintf(msg, sizeof msg, "flush failed: %s", errno_name(errno));
        return failed(msg);
    }
    return RunResult{true, static_cast<size_t>(op - reinterpret_cast<char*>(out)), {}};
}

// ---------------------------------------------------------------------------
// Peers

// The module, loaded by path.
struct Module {
    void* dl = nullptr;
    icv_open_fn* open = nullptr;
    icv_iconv_fn* iconv = nullptr;
    icv_close_fn* close = nullptr;
    conv_state* cd = nullptr;
    std::string error;

    static bool bad(conv_state* h) { return h == nullptr || h == ICV_OPEN_FAILED; }

    bool load(const std::string& path) {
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
            cd = nullptr;
            return false;
        }
        return true;
    }
    RunResult run(const unsigned char* in, size_t n, unsigned char* out, size_t cap, size_t piece) {
        return run_iconv_shaped([this](const char** ib, size_t* il, char** ob,
                                       size_t* ol) { return iconv(cd, ib, il, ob, ol); },
                                in, n, out, cap, piece);
    }
    ~Module() {
        if (cd) close(cd);
        // The library stays mapped: unloading it at exit gains nothing.
    }
};

// glibc's iconv between the benchmark's two encodings.
struct Glibc {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    bool open(const Setup& s) {
        cd = iconv_open(s.glibc_to, s.glibc_from);
        return cd != reinterpret_cast<iconv_t>(-1);
    }
    RunResult run(const unsigned char* in, size_t n, unsigned char* out, size_t cap, size_t piece) {
        return run_iconv_shaped(
            [this](const char** ib, size_t* il, char** ob, size_t* ol) {
                return iconv(cd, const_cast<char**>(ib), il, ob, ol);
            },
            in, n, out, cap, piece);
    }
    ~Glibc() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

#ifdef CP935_BENCH_HAVE_ICU
// ICU between the benchmark's two encodings, through a UTF-16 pivot.
struct IcuPeer {
    UConverter* src = nullptr;
    UConverter* dst = nullptr;
    std::vector<UChar> pivot = std::vector<UChar>(16384);
    std::string error;

    bool open(const Setup& s) {
        UErrorCode err = U_ZERO_ERROR;
        src = ucnv_open(s.icu_from, &err);
        if (U_FAILURE(err)) {
            error = std::string("ucnv_open(") + s.icu_from + "): " + u_errorName(err);
            return false;
        }
        dst = ucnv_open(s.icu_to, &err);
        if (U_FAILURE(err)) {
            error = std::string("ucnv_open(") + s.icu_to + "): " + u_errorName(err);
            return false;
        }
        return true;
    }
    ~IcuPeer() {
        if (src) ucnv_close(src);
        if (dst) ucnv_close(dst);
    }

    // ucnv_convertEx over the input, whole (piece == 0) or in pieces with
    // flush only on the last one; the pivot carries over between pieces.
    RunResult convert(const unsigned char* in, size_t n, unsigned char* out, size_t cap,
                      size_t piece) {
        const char* s = reinterpret_cast<const char*>(in);
        const char* end = s + n;
        char* t = reinterpret_cast<char*>(out);
        char* tlimit = t + cap;
        UChar* ps = pivot.data();
        UChar* pt = pivot.data();
        bool first = true;
        do {
            const char* slimit = piece ? s + std::min<size_t>(piece, end - s) : end;
            UErrorCode err = U_ZERO_ERROR;
            ucnv_convertEx(dst, src, &t, tlimit, &s, slimit, pivot.data(), &ps, &pt,
                           pivot.data() + pivot.size(), first, slimit == end, &err);
            first = false;
            if (U_FAILURE(err)) return failed(std::string("ucnv_convertEx: ") + u_errorName(err));
            if (s != slimit) return failed("ucnv_convertEx left input unconsumed");
        } while (s < end);
        return RunResult{true, static_cast<size_t>(t - reinterpret_cast<char*>(out)), {}};
    }
};
#endif

// ---------------------------------------------------------------------------
// Rows, check, rounds, table

struct Variant {
    std::string name;
    bool pieces = false;  // streamed in input pieces
    std::string peer;     // "module", "glibc", "icu" or "reference" (a floor, not a peer)
    RunFn run;
    std::string skip;   // why it was not run
    Bytes output;       // of the untimed check run
    std::string check;  // table column
    std::vector<double> secs;
};

// The peers of one benchmark run, loaded once for all corpora.
struct Peers {
    Module module;
    std::vector<std::unique_ptr<Module>> variants;
    Glibc glibc;
    bool have_module = false, have_glibc = false;
#ifdef CP935_BENCH_HAVE_ICU
    IcuPeer icu;
    bool have_icu = false;
#endif

    void open(const Setup& s, const Options& o) {
        have_module = module.load(o.module);
        if (!have_module) std::printf("  module peer skipped: %s\n", module.error.c_str());
        for (const auto& v : o.variants) {
            variants.push_back(std::make_unique<Module>());
            if (!variants.back()->load(v.path))
                std::printf("  variant [%s] skipped: %s\n", v.label.c_str(),
                            variants.back()->error.c_str());
        }
        have_glibc = glibc.open(s);
        if (!have_glibc)
            std::printf("  glibc peer skipped: iconv_open(%s, %s): %s\n", s.glibc_to, s.glibc_from,
                        std::strerror(errno));
#ifdef CP935_BENCH_HAVE_ICU
        have_icu = icu.open(s);
        if (!have_icu) std::printf("  ICU peer skipped: %s\n", icu.error.c_str());
#endif
    }
};

// The rows that filter lets through (--only).
struct Rows {
    const Options& opt;
    std::vector<Variant> vs;

    void add(std::string name, std::string peer, bool pieces, bool available, RunFn fn) {
        Variant v;
        v.name = std::move(name);
        v.peer = std::move(peer);
        v.pieces = pieces;
        v.run = std::move(fn);
        if (!available) v.skip = "not available";
        if (!opt.only.empty() && v.name.find(opt.only) == std::string::npos) return;
        vs.push_back(std::move(v));
    }

    std::string piece_label() const {
        const size_t piece = opt.piece;
        return std::to_string(piece % 1024 ? piece : piece / 1024) +
               (piece % 1024 ? " B" : " KiB") + " pieces";
    }

    // glibc and the module (with its variants), one call and in pieces.
    void add_glibc_and_module(Peers& p) {
        const size_t piece = opt.piece;
        const std::string pl = piece_label();
        for (size_t whole = 0; whole < 2; ++whole) {
            const size_t pc = whole == 0 ? 0 : piece;
            add(whole == 0 ? "glibc iconv, one call" : "glibc iconv, " + pl, "glibc", whole,
                p.have_glibc,
                [&p, pc](const unsigned char* in, size_t n, unsigned char* out, size_t c) {
                    return p.glibc.run(in, n, out, c, pc);
                });
        }
        for (size_t whole = 0; whole < 2; ++whole) {
            const size_t pc = whole == 0 ? 0 : piece;
            add(whole == 0 ? "module, one call" : "module, " + pl, "module", whole, p.have_module,
                [&p, pc](const unsigned char* in, size_t n, unsigned char* out, size_t c) {
                    return p.module.run(in, n, out, c, pc);
                });
        }
        for (size_t k = 0; k < opt.variants.size(); ++k) {
            Module* vm = p.variants[k].get();
            const std::string label = "module [" + opt.variants[k].label + "]";
            for (size_t whole = 0; whole < 2; ++whole) {
                const size_t pc = whole == 0 ? 0 : piece;
                add(whole == 0 ? label + ", one call" : label + ", " + pl, "module", whole,
                    vm->cd != nullptr,
                    [vm, pc](const unsigned char* in, size_t n, unsigned char* out, size_t c) {
                        return vm->run(in, n, out, c, pc);
                    });
            }
        }
    }

    // ICU through ucnv_convertEx, one call and in pieces.
    void add_icu([[maybe_unused]] Peers& p) {
#ifdef CP935_BENCH_HAVE_ICU
        const size_t piece = opt.piece;
        const std::string pl = piece_label();
        add("ICU, one call (convertEx)", "icu", false, p.have_icu,
            [&p](const unsigned char* in, size_t n, unsigned char* out, size_t c) {
                return p.icu.convert(in, n, out, c, 0);
            });
        add("ICU, " + pl, "icu", true, p.have_icu,
            [&p, piece](const unsigned char* in, size_t n, unsigned char* out, size_t c) {
                return p.icu.convert(in, n, out, c, piece);
            });
#endif
    }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every row converts the input once, untimed; the first that ran is the
// reference, and every other is compared with it (describe: the details of
// a difference, printed, and the check column). Null: no row ran.
template <class Describe>
Variant* check_outputs(std::vector<Variant>& vs, const Bytes& input, Bytes& outbuf,
                       Describe&& describe) {
    Variant* ref = nullptr;
    for (auto& v : vs) {
        if (!v.skip.empty()) continue;
        RunResult r = v.run(input.data(), input.size(), outbuf.data(), outbuf.size());
        if (!r.ok) {
            v.skip = "failed: " + r.error;
            continue;
        }
        v.output.assign(outbuf.begin(), outbuf.begin() + r.out_len);
        if (!ref) ref = &v;
    }
    if (!ref) return nullptr;
    std::printf("output check against %s:\n", ref->name.c_str());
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
        v.check = v.output == ref->output ? "identical" : describe(v, *ref);
        if (v.check != "identical") all_same = false;
    }
    // A streamed row that differs from its own one-call output points at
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
    if (!all_same) std::printf("  NOT all outputs are identical (see above); timing goes on\n\n");
    else if (skipped)
        std::printf("  outputs of all variants that ran are byte-identical (%zu skipped)\n\n",
                    skipped);
    else std::printf("  all outputs byte-identical\n\n");
    return ref;
}

// The timed rounds, the rows in turn within each round.
inline void time_rounds(std::vector<Variant>& vs, int rounds, const Bytes& input, Bytes& outbuf) {
    for (auto& v : vs) Bytes().swap(v.output);
    for (int round = 0; round < rounds; ++round) {
        for (auto& v : vs) {
            if (!v.skip.empty()) continue;
            auto t0 = Clock::now();
            RunResult r = v.run(input.data(), input.size(), outbuf.data(), outbuf.size());
            double s = seconds_since(t0);
            if (!r.ok) {
                v.skip = "failed in round " + std::to_string(round) + ": " + r.error;
                continue;
            }
            v.secs.push_back(s);
        }
    }
}

inline std::string ratio_str(double mine, double theirs) {
    if (!(mine > 0) || !(theirs > 0)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", theirs / mine);
    return buf;
}

// The table: throughput and time per character of every row, against the
// fastest glibc and ICU rows of the same feeding mode and, when there is
// one, the reference row's one-call time.
inline void print_table(std::vector<Variant>& vs, int rounds, size_t n, size_t chars) {
    auto best = [&](const std::string& peer, bool pieces) {
        double b = 0;
        for (auto& v : vs)
            if (v.peer == peer && v.pieces == pieces && v.skip.empty() && !v.secs.empty()) {
                double m = median(v.secs);
                if (b == 0 || m < b) b = m;
            }
        return b;
    };
    const double dense_secs = best("reference", false);
    std::printf(
        "conversion, median of %d rounds; vs glibc / vs ICU = their time / this time in the "
        "same feeding mode (>1: faster)%s\n",
        rounds, dense_secs > 0 ? "; vs dense = the dense table's one-call time / this time" : "");
    std::printf("%-44s %9s %9s %9s %8s %9s  %s\n", "variant", "MB/s", "ns/char", "vs glibc",
                "vs ICU", "vs dense", "output");
    for (auto& v : vs) {
        if (!v.skip.empty() || v.secs.empty()) {
            std::printf("%-44s %9s %9s %9s %8s %9s  %s\n", v.name.c_str(), "-", "-", "-", "-", "-",
                        v.skip.empty() ? "-" : v.skip.c_str());
            continue;
        }
        double m = median(v.secs);
        std::printf("%-44s %9.1f %9.2f %9s %8s %9s  %s\n", v.name.c_str(), n / m / 1e6,
                    m * 1e9 / chars, ratio_str(m, best("glibc", v.pieces)).c_str(),
                    ratio_str(m, best("icu", v.pieces)).c_str(), ratio_str(m, dense_secs).c_str(),
                    v.check.c_str());
    }
}

// The start of a benchmark: its options, the header, the peers loaded.
inline Options begin(const Setup& s, int argc, char** argv, const char* build_type, Peers& peers) {
    Options opt = parse_args(s, argc, argv);
    print_environment(s, opt, build_type);
    peers.open(s, opt);
    return opt;
}

// One corpus's table: the output check (describe: how a row differs from
// the reference), the timed rounds and the table, characters counted by
// chars_of from the reference row. False when no row could convert it.
template <class Describe, class Chars>
bool measure(const Setup& s, Rows& rows, const Bytes& input, Bytes& outbuf, Describe&& describe,
             Chars&& chars_of) {
    const Variant* ref = check_outputs(rows.vs, input, outbuf, describe);
    if (!ref) {
        std::fprintf(stderr, "%s: no variant could convert the corpus\n", s.name);
        return false;
    }
    const size_t chars = chars_of(*ref);
    std::printf("  output   %zu bytes (from %s), %zu characters\n\n", ref->output.size(),
                ref->name.c_str(), chars);
    time_rounds(rows.vs, rows.opt.rounds, input, outbuf);
    print_table(rows.vs, rows.opt.rounds, input.size(), chars);
    return true;
}

}  // namespace bench
