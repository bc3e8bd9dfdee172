// UTF-8 -> code page 935 throughput of the UTF-8%IBM-CP935 module, measured
// in one process against glibc iconv (UTF-8 -> IBM935) and ICU (UTF-8 ->
// ibm-935 through ucnv_convertEx) on the same corpus, in one call and in
// input pieces.
//
//   encode_bench [--corpus FILE]... [--size MB] [--rounds N] [--piece KIB]
//                 [--module PATH] [--variant LABEL=PATH]... [--only TEXT]
//
// Beside the module (which picks its run kernel at run time) come builds of
// it that fix the kernel: portable, AVX-512 and the per-character loop alone
// (bench/CMakeLists.txt), or the builds given by --variant.
//
// Every variant first converts the corpus once untimed, and its output is
// compared byte for byte with glibc's one-call output before any timing.
// Timed rounds run the variants in turn; the table shows the medians.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"

#ifndef CP935_BENCH_MODULE_PATH
#define CP935_BENCH_MODULE_PATH "lib/iconv/UTF-8%IBM-CP935.so"
#endif
#ifndef CP935_BENCH_CORPUS
#define CP935_BENCH_CORPUS "tests/data/zh_text.utf8"
#endif

using namespace bench;

int main(int argc, char** argv) {
    // The benchmark, its defaults and its peers' names of the two encodings.
    const Setup s{"encode_bench",
                  "UTF-8 -> code page 935",
                  CP935_BENCH_MODULE_PATH,
                  {CP935_BENCH_CORPUS},
                  variant_builds("UTF-8%IBM-CP935.so", {"portable", "avx512"}),
                  "UTF-8",
                  "IBM935",
                  "UTF-8",
                  "ibm-935"};
    Peers peers;
    const Options opt = begin(s, argc, argv, CP935_BENCH_BUILD_TYPE, peers);

    for (const std::string& corpus_path : opt.corpora) {
        std::ifstream f(corpus_path, std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (file.empty()) {
            std::fprintf(stderr, "encode_bench: cannot read %s\n", corpus_path.c_str());
            return 1;
        }
        const size_t copies =
            std::max<size_t>(1, static_cast<size_t>(opt.size_mb * 1e6 / file.size()));
        Bytes input;
        for (size_t i = 0; i < copies; ++i) input.insert(input.end(), file.begin(), file.end());
        const size_t n = input.size();
        size_t chars = 0;
        for (unsigned char b : input) chars += (b & 0xC0) != 0x80;
        std::printf(
            "\n== corpus %s: %zu bytes x %zu copies = %zu bytes (%.1f MB), %zu characters\n",
            corpus_path.c_str(), file.size(), copies, n, n / 1e6, chars);

        Rows rows{opt, {}};
        rows.add_glibc_and_module(peers);
        rows.add_icu(peers);
        // At most 4 bytes (SO, pair, SI) per 3-byte character.
        Bytes outbuf(2 * n + 4096, 0);
        if (!measure(
                s, rows, input, outbuf,
                [](const Variant&, const Variant&) { return std::string("DIFFERS"); },
                [chars](const Variant&) { return chars; }))
            return 1;
        std::printf("  MB = 10^6 input bytes; ns/char = time / input characters\n\n");
    }
    return 0;
}
