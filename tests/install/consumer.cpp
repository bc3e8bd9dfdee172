// A program that uses an installed host library as a user would: the
// default module directory, a module found by encoding names, a stream.
// "consumer --module-dir" prints the directory; "consumer FILE" converts
// FILE from code page 935 to UTF-8 on standard output.
#include <icvhost/host.h>
#include <icvhost/stream.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "--module-dir") == 0) {
        std::printf("%s\n", icvhost::default_module_dir().c_str());
        return 0;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    try {
        auto module = icvhost::Module::find("IBM-CP935", "UTF-8", icvhost::default_module_dir());
        auto conv = icvhost::Converter::open(module);
        icvhost::StreamConverter stream(
            conv, [](const char* d, size_t n) { return std::fwrite(d, 1, n, stdout) == n; });
        if (stream.feed(text.data(), text.size()) != icvhost::StreamStatus::kOk ||
            stream.finish() != icvhost::StreamStatus::kOk)
            return 1;
    } catch (const icvhost::Error& e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
    return 0;
}
