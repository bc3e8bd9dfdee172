// iconv935: converts code page 935 text to UTF-8 with the converter module,
// in fixed-size pieces, so memory stays the same for inputs of any size.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blocks.h"
#include "icvhost/host.h"
#include "icvhost/stream.h"

#ifndef ICONV935_VERSION
#define ICONV935_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr const char* kProg = "iconv935";
constexpr const char* kStdinName = "(standard input)";
constexpr const char* kStdoutName = "(standard output)";

void usage_hint() { std::fprintf(stderr, "Try '%s --help' for more information.\n", kProg); }

void print_help() {
    std::printf(
        "Usage: %s [OPTION...] [FILE...]\n"
        "Convert text between code page 935 (EBCDIC Simplified Chinese) and UTF-8\n"
        "(from code page 935 unless -f and -t say otherwise).\n"
        "With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "  -f, --from-code=NAME   source encoding (default IBM-CP935; also CP935,\n"
        "                         IBM935, IBM-935, CCSID935; any case)\n"
        "  -t, --to-code=NAME     target encoding (default UTF-8; also UTF8)\n"
        "  -o, --output=FILE      write to FILE instead of standard output; FILE may\n"
        "                         be the input itself (replaced only on success)\n"
        "  -c                     omit illegal input instead of stopping\n"
        "      --substitute       replace illegal input with U+FFFD\n"
        "      --hex              replace illegal input with \"IL--XX\" per byte\n"
        "      --restore          turn \"IL--XX\" and \"NI--XX\" escapes in the input\n"
        "                         back into the bytes XX\n"
        "  -l, --list             list the conversions found in the module directory\n"
        "  -s, --silent           print no warnings\n"
        "      --module-dir=DIR   load converter modules from DIR\n"
        "      --buffer-size=N    read the input in pieces of N bytes (default 65536)\n"
        "  -j, --jobs=N           convert regular files in blocks on N threads (default\n"
        "                         1; 0: one per core); not with -c\n"
        "      --progress         show progress on standard error (a terminal) while\n"
        "                         converting regular files\n"
        "      --help             show this help and exit\n"
        "      --version          show the version and exit\n"
        "\n"
        "Exit status:\n"
        "  0   success; also when -c, --substitute or --hex omitted or replaced\n"
        "      illegal input (as with iconv -c)\n"
        "  1   illegal input (without -c), an incomplete character at the end of an\n"
        "      input, an unreadable input, an unwritable output, an unknown\n"
        "      encoding or a missing module\n"
        "  64  invalid command line\n"
        "\n"
        "Errors name the input, the byte offset of the offending character (from 0)\n"
        "and its line (from 1; lines end with byte 0x25 or 0x15 in code page 935).\n"
        "\n"
        "Modules are looked up in the directory given by --module-dir, otherwise in\n"
        "../lib/iconv beside this program if that holds modules, otherwise in\n"
        "%s.\n",
        kProg, icvhost::default_module_dir().c_str());
}

// Removes an unfinished temporary output if the process is interrupted.
char g_temp_path[4096];
volatile sig_atomic_t g_temp_active = 0;

void on_signal(int sig) {
    if (g_temp_active) ::unlink(g_temp_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string exe_relative_module_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::filesystem::path exe(std::string(buf, static_cast<size_t>(n)));
    return (exe.parent_path().parent_path() / "lib" / "iconv").string();
}

std::string choose_module_dir(const std::optional<std::string>& option) {
    if (option) return *option;
    std::string rel = exe_relative_module_dir();
    if (!rel.empty() && !icvhost::list_conversions(rel).empty()) return rel;
    return icvhost::default_module_dir();
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The one-line progress display.
class Progress {
  public:
    Progress(bool enabled, const std::string& name, int fd) : name_(name) {
        struct stat st;
        enabled_ =
            enabled && ::isatty(STDERR_FILENO) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (enabled_) total_ = static_cast<uint64_t>(st.st_size);
    }
    ~Progress() { end_line(); }

    void update(uint64_t done, bool final) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        if (!final && shown_ && now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        shown_ = true;
        unsigned pct = total_ == 0 ? 100 : static_cast<unsigned>(done * 100 / total_);
        if (pct > 100) pct = 100;
        std::fprintf(stderr, "\r%s: %s: %3u%% (%llu of %llu bytes)", kProg, name_.c_str(), pct,
                     static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total_));
        std::fflush(stderr);
        open_ = true;
    }
    // Ends the progress line so that messages start on a line of their own.
    void end_line() {
        if (open_) std::fputc('\n', stderr);
        open_ = false;
    }

  private:
    std::string name_;
    bool enabled_ = false;
    bool shown_ = false;
    bool open_ = false;
    uint64_t total_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

struct Options {
    std::string from{icvhost::kCanonicalSource};
    std::string to{icvhost::kCanonicalTarget};
    std::optional<std::string> output;
    std::optional<std::string> module_dir;
    bool omit = false;
    bool substitute = false;
    bool hex = false;
    bool restore = false;
    bool list = false;
    bool silent = false;
    bool progress = false;
    size_t buffer_size = 64 * 1024;
    unsigned jobs = 1;
    std::shared_ptr<const icvhost::Module> module;
    std::optional<int> behavior;
    std::vector<std::string> inputs;
};

enum class FileOutcome { kOk, kSkipped, kStop };

struct Output {
    int fd = STDOUT_FILENO;
    std::string name = kStdoutName;
    std::string final_path;  // with a temporary file: the path it replaces
    std::string temp_path;
};

// Converts one input into out.fd. Messages go to stderr.
FileOutcome convert_input(const Options& opt, icvhost::Converter& conv, const std::string& arg,
                          const std::string& newline_bytes, const Output& out) {
    const bool is_stdin = arg == "-";
    const std::string name = is_stdin ? kStdinName : arg;
    int fd = STDIN_FILENO;
    if (!is_stdin) {
        fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot open input file '%s': %s\n", kProg, arg.c_str(),
                         std::strerror(errno));
            return FileOutcome::kSkipped;
        }
    }
    struct Closer {
        int fd;
        bool owned;
        ~Closer() {
            if (owned) ::close(fd);
        }
    } closer{fd, !is_stdin};

    icvhost::StreamOptions so;
    so.piece_size = opt.buffer_size;
    so.omit_illegal = opt.omit;
    so.newline_bytes = newline_bytes;
    icvhost::StreamConverter stream(
        conv, [&](const char* d, size_t n) { return write_all(out.fd, d, n); }, so);
    Progress progress(opt.progress, name, fd);

    uint64_t read_total = 0;
    icvhost::StreamStatus st = icvhost::StreamStatus::kOk;
    std::optional<icvhost::StreamError> in_blocks;
    if (opt.jobs != 1 && !is_stdin && !opt.omit)
        in_blocks = convert_file_in_blocks(
            opt.module, opt.behavior, fd, opt.jobs, newline_bytes, out.fd,
            [&](const char* d, size_t n) { return write_all(out.fd, d, n); });
    if (in_blocks) st = in_blocks->status;
    while (!in_blocks) {
        ssize_t n = ::read(fd, stream.space(), stream.space_size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            progress.end_line();
            std::fprintf(stderr, "%s: cannot read '%s': %s\n", kProg, name.c_str(),
                         std::strerror(err));
            // What was converted stays written; the rest of this input is lost.
            stream.finish();
            return FileOutcome::kSkipped;
        }
        if (n == 0) break;
        read_total += static_cast<uint64_t>(n);
        st = stream.commit(static_cast<size_t>(n));
        if (st != icvhost::StreamStatus::kOk) break;
        progress.update(read_total, false);
    }
    if (st == icvhost::StreamStatus::kOk && !in_blocks) st = stream.finish();
    if (st == icvhost::StreamStatus::kOk) progress.update(read_total, true);
    progress.end_line();

    const icvhost::StreamError& e = in_blocks ? *in_blocks : stream.error();
    const auto off = static_cast<unsigned long long>(e.offset);
    const auto line = static_cast<unsigned long long>(e.line);
    switch (st) {
        case icvhost::StreamStatus::kOk: break;
        case icvhost::StreamStatus::kIllegal:
            std::fprintf(stderr, "%s: %s: illegal input sequence at offset %llu (line %llu)\n",
                         kProg, name.c_str(), off, line);
            return FileOutcome::kStop;
        case icvhost::StreamStatus::kIncomplete:
            std::fprintf(stderr,
                         "%s: %s: incomplete character or shift sequence at end of input, "
                         "offset %llu (line %llu)\n",
                         kProg, name.c_str(), off, line);
            return FileOutcome::kStop;
        case icvhost::StreamStatus::kWriteError:
            std::fprintf(stderr, "%s: cannot write to '%s': %s\n", kProg, out.name.c_str(),
                         std::strerror(e.err));
            return FileOutcome::kStop;
        case icvhost::StreamStatus::kConverterError:
            std::fprintf(stderr, "%s: %s: conversion failed at offset %llu (line %llu): %s\n",
                         kProg, name.c_str(), off, line, std::strerror(e.err));
            return FileOutcome::kStop;
    }
    if (stream.omitted_places() > 0 && !opt.silent) {
        std::fprintf(stderr,
                     "%s: %s: warning: illegal input omitted at %llu place%s, first at offset "
                     "%llu (line %llu)\n",
                     kProg, name.c_str(), static_cast<unsigned long long>(stream.omitted_places()),
                     stream.omitted_places() == 1 ? "" : "s",
                     static_cast<unsigned long long>(stream.first_omitted_offset()),
                     static_cast<unsigned long long>(stream.first_omitted_line()));
    }
    return FileOutcome::kOk;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Opens the output. When it is one of the inputs, a temporary file beside it
// takes the output and replaces it only after a successful conversion.
bool open_output(const Options& opt, Output& out) {
    if (!opt.output) return true;
    const std::string& path = *opt.output;
    out.name = path;
    bool is_input = false;
    for (const auto& in : opt.inputs)
        if (in != "-" && same_file(in, path)) is_input = true;
    if (!is_input) {
        out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.fd < 0) {
            std::fprintf(stderr, "%s: cannot open output file '%s': %s\n", kProg, path.c_str(),
                         std::strerror(errno));
            return false;
        }
        return true;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl =
        (slash == std::string::npos ? std::string("./") : dir) + "." + base + ".iconv935-XXXXXX";
    if (tmpl.size() >= sizeof g_temp_path) {
        std::fprintf(stderr, "%s: cannot open output file '%s': %s\n", kProg, path.c_str(),
                     std::strerror(ENAMETOOLONG));
        return false;
    }
    std::memcpy(g_temp_path, tmpl.c_str(), tmpl.size() + 1);
    out.fd = ::mkstemp(g_temp_path);
    if (out.fd < 0) {
        std::fprintf(stderr, "%s: cannot create a temporary file beside '%s': %s\n", kProg,
                     path.c_str(), std::strerror(errno));
        return false;
    }
    g_temp_active = 1;
    out.temp_path = g_temp_path;
    out.final_path = path;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) ::fchmod(out.fd, st.st_mode & 07777);
    return true;
}

// Closes the output; a temporary file replaces its target only if all went well.
bool close_output(Output& out, bool success) {
    bool ok = true;
    if (out.fd != STDOUT_FILENO) {
        if (::close(out.fd) != 0 && success) {
            std::fprintf(stderr, "%s: cannot write to '%s': %s\n", kProg, out.name.c_str(),
                         std::strerror(errno));
            ok = false;
        }
    }
    if (!out.temp_path.empty()) {
        if (success && ok) {
            if (::rename(out.temp_path.c_str(), out.final_path.c_str()) != 0) {
                std::fprintf(stderr, "%s: cannot replace '%s': %s\n", kProg, out.final_path.c_str(),
                             std::strerror(errno));
                ::unlink(out.temp_path.c_str());
                ok = false;
            }
        } else {
            ::unlink(out.temp_path.c_str());
        }
        g_temp_active = 0;
    }
    return ok;
}

int list_conversions(const std::string& dir) {
    auto found = icvhost::list_conversions(dir);
    if (found.empty()) {
        std::fprintf(stderr, "%s: no conversion modules in %s\n", kProg, dir.c_str());
        return kExitFailure;
    }
    for (const auto& c : found)
        std::printf("%s -> %s\t%s\n", c.from.c_str(), c.to.c_str(), c.path.c_str());
    return kExitOk;
}

bool parse_size(const char* s, size_t& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v == 0 || v > (1ull << 30)) return false;
    out = static_cast<size_t>(v);
    return true;
}

enum LongOnly {
    kOptModuleDir = 256,
    kOptSubstitute,
    kOptHex,
    kOptRestore,
    kOptProgress,
    kOptHelp,
    kOptVersion,
    kOptBufferSize,
};

bool parse_jobs(const char* s, unsigned& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v > 1024) return false;
    out = static_cast<unsigned>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    static const struct option longopts[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"list", no_argument, nullptr, 'l'},
        {"silent", no_argument, nullptr, 's'},
        {"module-dir", required_argument, nullptr, kOptModuleDir},
        {"substitute", no_argument, nullptr, kOptSubstitute},
        {"hex", no_argument, nullptr, kOptHex},
        {"restore", no_argument, nullptr, kOptRestore},
        {"progress", no_argument, nullptr, kOptProgress},
        {"buffer-size", required_argument, nullptr, kOptBufferSize},
        {"jobs", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, kOptHelp},
        {"version", no_argument, nullptr, kOptVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f:t:o:clsj:", longopts, nullptr)) != -1) {
        switch (c) {
            case 'f': opt.from = optarg; break;
            case 't': opt.to = optarg; break;
            case 'o': opt.output = optarg; break;
            case 'c': opt.omit = true; break;
            case 'l': opt.list = true; break;
            case 's': opt.silent = true; break;
            case 'j':
                if (!parse_jobs(optarg, opt.jobs)) {
                    std::fprintf(stderr, "%s: invalid number of jobs '%s'\n", kProg, optarg);
                    usage_hint();
                    return kExitUsage;
                }
                break;
            case kOptModuleDir: opt.module_dir = optarg; break;
            case kOptSubstitute: opt.substitute = true; break;
            case kOptHex: opt.hex = true; break;
            case kOptRestore: opt.restore = true; break;
            case kOptProgress: opt.progress = true; break;
            case kOptBufferSize:
                if (!parse_size(optarg, opt.buffer_size)) {
                    std::fprintf(stderr, "%s: invalid buffer size '%s'\n", kProg, optarg);
                    usage_hint();
                    return kExitUsage;
                }
                break;
            case kOptHelp: print_help(); return kExitOk;
            case kOptVersion: std::printf("%s %s\n", kProg, ICONV935_VERSION); return kExitOk;
            case ':':
                std::fprintf(stderr, "%s: option '%s' needs an argument\n", kProg,
                             argv[optind - 1]);
                usage_hint();
                return kExitUsage;
            default:
                std::fprintf(stderr, "%s: unknown option '%s'\n", kProg, argv[optind - 1]);
                usage_hint();
                return kExitUsage;
        }
    }
    for (int i = optind; i < argc; ++i) opt.inputs.emplace_back(argv[i]);
    if (opt.inputs.empty()) opt.inputs.emplace_back("-");
    if (int(opt.omit) + int(opt.substitute) + int(opt.hex) > 1) {
        std::fprintf(stderr, "%s: -c, --substitute and --hex exclude each other\n", kProg);
        usage_hint();
        return kExitUsage;
    }

    const std::string dir = choose_module_dir(opt.module_dir);
    if (opt.list) return list_conversions(dir);

    std::optional<icvhost::Converter> conv;
    try {
        auto module = icvhost::Module::find(opt.from, opt.to, dir);
        int bits = 0;
        if (opt.substitute) bits |= icvhost::kSubstituteInvalid;
        // Characters that the target lacks (only code page 935 lacks any):
        // -c omits them and --hex writes "NI--XX" per byte, as for illegal input.
        if (opt.omit) bits |= icvhost::kNonIdDiscard;
        if (opt.hex) bits |= icvhost::kIllegalHex | icvhost::kNonIdHex;
        if (opt.restore) bits |= icvhost::kIllegalRestore | icvhost::kNonIdRestore;
        opt.behavior = bits != 0 ? std::optional<int>(bits) : std::nullopt;
        opt.module = module;
        conv.emplace(icvhost::Converter::open(module, opt.behavior));
    } catch (const icvhost::Error& e) {
        std::fprintf(stderr, "%s: %s\n", kProg, e.what());
        return kExitFailure;
    }
    const bool ebcdic_lines = icvhost::iequals(conv->module().name().substr(0, 10), "IBM-CP935%");
    const std::string newline_bytes = ebcdic_lines ? std::string("\x25\x15", 2) : "\n";

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
    Output out;
    if (!open_output(opt, out)) return kExitFailure;

    int status = kExitOk;
    for (const auto& in : opt.inputs) {
        FileOutcome r = convert_input(opt, *conv, in, newline_bytes, out);
        if (r != FileOutcome::kOk) status = kExitFailure;
        if (r == FileOutcome::kStop) break;
    }
    if (!close_output(out, status == kExitOk)) status = kExitFailure;
    return status;
}
