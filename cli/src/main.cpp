// iconv935: converts code page 935 text to UTF-8 with the converter module,
// in fixed-size pieces, so memory stays the same for inputs of any size.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blocks.h"
#include "icvhost/host.h"
#include "icvhost/records.h"
#include "icvhost/stream.h"
#include "output.h"
#include "progress.h"

#ifndef ICONV935_VERSION
#define ICONV935_VERSION "unknown"
#endif
#ifndef ICONV935_TRANSLIT_PATH
#define ICONV935_TRANSLIT_PATH "/usr/lib/iconv/glyphbridge.so.1"
#endif
#ifndef ICONV935_MODULE_DIR_FROM_BIN
#define ICONV935_MODULE_DIR_FROM_BIN "../lib/iconv"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr const char* kProg = "iconv935";
constexpr const char* kStdinName = "(standard input)";
constexpr size_t kMaxRecordLength = 1u << 20;

void usage_hint() { std::fprintf(stderr, "Try '%s --help' for more information.\n", kProg); }

void print_usage() {
    std::printf(
        "Usage: %s [-cls?V] [-f NAME] [-t NAME] [-o FILE] [-j N] [--from-code=NAME]\n"
        "            [--to-code=NAME] [--output=FILE] [--output-dir=DIR] [--suffix=SUF]\n"
        "            [--substitute] [--hex] [--restore] [--newline=nel|lf]\n"
        "            [--record-length=N] [--rdw] [--trim] [--report[=FILE]] [--list]\n"
        "            [--silent] [--verbose] [--progress] [--module-dir=DIR]\n"
        "            [--buffer-size=N] [--jobs=N] [--help] [--usage] [--version]\n"
        "            [FILE...]\n",
        kProg);
}

void print_help(const std::string& module_dir) {
    std::printf(
        "Usage: %s [OPTION...] [FILE...]\n"
        "Convert text between code page 935 (EBCDIC Simplified Chinese) and UTF-8\n"
        "(from code page 935 unless -f and -t say otherwise).\n"
        "With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "  -f, --from-code=NAME   source encoding (default IBM-CP935; also CP935,\n"
        "                         IBM935, IBM-935, CCSID935, CSIBM935, 935, x-IBM935,\n"
        "                         ibm-935_P110-1999; any case)\n"
        "  -t, --to-code=NAME     target encoding (default UTF-8; also UTF8); the\n"
        "                         other way, -f UTF-8 -t IBM935. After a name,\n"
        "                         //IGNORE is -c and //TRANSLIT transliterates what\n"
        "                         code page 935 lacks (with the library only)\n"
        "  -o, --output=FILE      write to FILE instead of standard output; FILE may\n"
        "                         be the input itself (replaced only on success)\n"
        "      --output-dir=DIR   write each input FILE to DIR/FILE (its last name)\n"
        "      --suffix=SUF       with --output-dir: replace the name's extension\n"
        "                         by SUF (a.cp935 -> a.txt with --suffix=.txt)\n"
        "  -c                     omit illegal input (and what code page 935 lacks)\n"
        "                         instead of stopping\n"
        "      --substitute       replace illegal input (and what code page 935 lacks)\n"
        "                         with the target's replacement: U+FFFD in UTF-8,\n"
        "                         0x6F in code page 935\n"
        "      --hex              replace illegal input with \"IL--XX\" per byte (what\n"
        "                         code page 935 lacks with \"NI--XX\")\n"
        "      --restore          turn \"IL--XX\" and \"NI--XX\" escapes in the input\n"
        "                         back into the bytes XX\n"
        "      --report[=FILE]    list every omitted, substituted or escaped place\n"
        "                         (offset, line or record, bytes) on standard error\n"
        "                         or in FILE\n"
        "      --newline=nel|lf   nel (default): 0x15 is U+0085 and 0x25 is U+000A;\n"
        "                         lf: swapped, 0x15 is U+000A and 0x25 is U+0085\n"
        "      --record-length=N  the input is fixed-length records of N bytes\n"
        "      --rdw              the input is variable-length records, each led by\n"
        "                         a 4-byte record descriptor word\n"
        "      --trim             drop trailing spaces of each record\n"
        "  -l, --list             list the conversions found in the module directory\n"
        "  -s, --silent           print no warnings\n"
        "      --verbose          print the name of each input as it is converted\n"
        "      --module-dir=DIR   load converter modules from DIR\n"
        "      --buffer-size=N    read the input in pieces of N bytes (default 65536)\n"
        "  -j, --jobs=N           convert regular files in blocks on N threads (default\n"
        "                         1; 0: one per core); not with -c, --report,\n"
        "                         records or --newline=lf\n"
        "      --progress         show progress on standard error (a terminal that\n"
        "                         is not the output) while converting regular files\n"
        "  -?, --help             show this help and exit\n"
        "      --usage            show a short usage message and exit\n"
        "  -V, --version          show the version and exit\n"
        "\n"
        "Records are converted one by one, each from the single-byte mode, and\n"
        "each is followed by a line end.\n"
        "\n"
        "Exit status:\n"
        "  0   success; also when -c, --substitute or --hex omitted or replaced\n"
        "      illegal input (as with iconv -c)\n"
        "  1   illegal input (without -c), an incomplete character at the end of an\n"
        "      input, a record cut short, a bad descriptor word, a record that\n"
        "      leaves a shift open, an unreadable input, an unwritable output, an\n"
        "      unknown encoding or a missing module\n"
        "  64  invalid command line\n"
        "\n"
        "Errors name the input, the byte offset of the offending character (from 0),\n"
        "its line (from 1; lines end with byte 0x25 or 0x15 in code page 935, with\n"
        "0x15 alone under --newline=lf) or record, and its bytes.\n"
        "\n"
        "Modules are looked up in the directory given by --module-dir, otherwise in\n"
        "%s beside this program if that holds modules, otherwise in\n"
        "the host library's directory. This run uses:\n"
        "  %s\n",
        kProg, ICONV935_MODULE_DIR_FROM_BIN, module_dir.c_str());
}

std::string exe_relative_module_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::filesystem::path exe(std::string(buf, static_cast<size_t>(n)));
    return (exe.parent_path() / ICONV935_MODULE_DIR_FROM_BIN).lexically_normal().string();
}

std::string choose_module_dir(const std::optional<std::string>& option) {
    if (option) return *option;
    std::string rel = exe_relative_module_dir();
    if (!rel.empty() && !icvhost::list_conversions(rel).empty()) return rel;
    return icvhost::default_module_dir();
}

enum class Newline { kNel, kLf };

struct Options {
    std::string from{icvhost::kCanonicalSource};
    std::string to{icvhost::kCanonicalTarget};
    std::optional<std::string> output;
    std::optional<std::string> output_dir;
    std::string suffix;
    bool has_suffix = false;
    std::optional<std::string> module_dir;
    bool omit = false;
    bool substitute = false;
    bool hex = false;
    bool restore = false;
    bool translit = false;  // //TRANSLIT: the transliteration library's forms
    bool list = false;
    bool silent = false;
    bool verbose = false;
    bool progress = false;
    bool report = false;
    std::string report_file;  // empty: standard error
    Newline newline = Newline::kNel;
    size_t record_length = 0;  // fixed-length records
    bool rdw = false;
    bool trim = false;
    size_t buffer_size = 64 * 1024;
    unsigned jobs = 1;
    std::shared_ptr<const icvhost::Module> module;
    // The behaviour word of the converters of a block conversion (-j), which
    // handle illegal input themselves.
    std::optional<int> block_behavior;
    std::vector<std::string> inputs;

    bool records() const { return record_length != 0 || rdw; }
    // The options as the host's policy (at most one of -c, --substitute and
    // --hex is given).
    icvhost::Policy policy() const {
        icvhost::Policy p;
        p.on_error = omit         ? icvhost::OnError::kOmit
                     : substitute ? icvhost::OnError::kSubstitute
                     : hex        ? icvhost::OnError::kHex
                                  : icvhost::OnError::kStop;
        p.restore = restore;
        p.translit = translit;
        return p;
    }
    // Behaviour bits the stream switches on for each illegal character.
    int illegal_bits() const { return icvhost::illegal_bits(policy().on_error); }
    const char* illegal_action() const {
        return omit ? "omitted" : substitute ? "substituted" : "escaped";
    }
    // A character the target lacks is substituted unless -c or --hex.
    const char* non_identical_action() const {
        return omit ? "omitted" : hex ? "escaped" : translit ? "transliterated" : "substituted";
    }
    // Without -c, --substitute or --hex a character the target lacks stops
    // the conversion, as illegal input does.
    bool strict() const { return !omit && !substitute && !hex && !translit; }
};

enum class FileOutcome { kOk, kSkipped, kStop };

std::string hex_bytes(const std::string& bytes) {
    std::string s;
    char buf[4];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
        s += buf;
    }
    return s;
}

// ": bytes 0E 4E 05", or nothing when the bytes are not known.
std::string bytes_part(const std::string& bytes) {
    return bytes.empty() ? std::string() : ": bytes " + hex_bytes(bytes);
}

// "U+20AC" for the UTF-8 bytes of one character.
std::string code_point(const std::string& utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    uint32_t v = n > 0 ? p[0] : 0;
    if (n >= 2) v &= 0x7F >> n;
    for (size_t i = 1; i < n; ++i) v = (v << 6) | (p[i] & 0x3F);
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(v));
    return buf;
}

struct Run {
    const Options& opt;
    icvhost::Converter& conv;
    std::optional<icvhost::Direction> direction;  // nullopt: a module of another pairing
    iconv935::Progress& progress;
    bool report;                        // places are reported
    iconv935::ReportFile* report_file;  // where, or nullptr: standard error
    // With a report into code page 935: finds the characters it lacks.
    icvhost::Converter* probe;  // or nullptr

    bool decoding() const { return direction == icvhost::Direction::kDecode; }
    bool encoding() const { return direction == icvhost::Direction::kEncode; }
};

// Converts one input into out. Messages go to stderr.
FileOutcome convert_input(Run& run, const std::string& arg, iconv935::Output& out) {
    const Options& opt = run.opt;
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
    if (opt.verbose) std::fprintf(stderr, "%s:\n", name.c_str());

    std::optional<icvhost::RecordConverter> records;
    // "line 3" or, with records, "record 3".
    auto where = [&](uint64_t line) {
        return (records ? "record " + std::to_string(records->record())
                        : "line " + std::to_string(line));
    };

    icvhost::StreamOptions so;
    so.piece_size = opt.buffer_size;
    so.illegal_bits = opt.illegal_bits();
    // The module applies -c, --substitute and --hex itself, in bulk; the
    // stream handles each place alone only for the report, and counts the
    // places for the warning of -c.
    so.places = run.report ? icvhost::StreamOptions::Places::kEach
                : opt.omit            ? icvhost::StreamOptions::Places::kCount
                                      : icvhost::StreamOptions::Places::kNone;
    if (run.decoding()) {
        // Lines end where the text gets U+000A (0x25, or 0x15 swapped into its
        // place) and, with nel, also at NEL 0x15.
        so.newline_bytes =
            opt.newline == Newline::kNel ? std::string("\x25\x15", 2) : std::string("\x25");
    } else {
        so.newline_bytes = "\n";
    }
    if (opt.records()) so.newline_bytes.clear();  // records count instead
    if (opt.newline == Newline::kLf)
        so.newline_swap = run.decoding()   ? icvhost::NewlineSwap::kInput
                          : run.encoding() ? icvhost::NewlineSwap::kOutput
                                           : icvhost::NewlineSwap::kNone;
    if (run.report) {
        // One line per place, "NAME: offset N (line L): ACTION: XX XX", put
        // together by hand in one buffer: a dirty input has millions of them.
        so.on_place = [&, head = name + ": offset ", line = std::string()](
                          const icvhost::Place& p) mutable {
            FILE* report = run.report_file != nullptr ? run.report_file->get() : stderr;
            if (report == nullptr) return;
            const char* action = p.non_identical ? opt.non_identical_action() : opt.illegal_action();
            const char* where = records ? " (record " : " (line ";
            const size_t action_len = std::strlen(action), where_len = std::strlen(where);
            const size_t most = head.size() + 2 * 20 + where_len + action_len + 8 + 3 * p.bytes.size();
            if (line.size() < most) line.resize(most);
            char* o = line.data();
            auto put = [&o](const char* d, size_t n) {
                std::memcpy(o, d, n);
                o += n;
            };
            // Decimal, two digits at a time from the end.
            auto put_number = [&o](uint64_t v) {
                static constexpr auto kPairs = [] {
                    std::array<char, 200> pairs{};
                    for (int i = 0; i < 100; ++i) {
                        pairs[2 * i] = static_cast<char>('0' + i / 10);
                        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
                    }
                    return pairs;
                }();
                char digits[20];
                char* d = digits + sizeof digits;
                for (; v >= 100; v /= 100) {
                    d -= 2;
                    std::memcpy(d, &kPairs[2 * (v % 100)], 2);
                }
                if (v >= 10) {
                    d -= 2;
                    std::memcpy(d, &kPairs[2 * v], 2);
                } else {
                    *--d = static_cast<char>('0' + v);
                }
                const size_t n = static_cast<size_t>(digits + sizeof digits - d);
                std::memcpy(o, d, n);
                o += n;
            };
            put(head.data(), head.size());
            put_number(p.offset);
            put(where, where_len);
            put_number(records ? records->record() : p.line);
            put("): ", 3);
            put(action, action_len);
            put(": ", 2);
            static const char kDigits[] = "0123456789ABCDEF";
            for (size_t i = 0; i < p.bytes.size(); ++i) {
                const auto b = static_cast<unsigned char>(p.bytes[i]);
                if (i > 0) *o++ = ' ';
                *o++ = kDigits[b >> 4];
                *o++ = kDigits[b & 15];
            }
            *o++ = '\n';
            // Only this thread writes the report (and standard error).
#ifdef __GLIBC__
            fwrite_unlocked(line.data(), 1, static_cast<size_t>(o - line.data()), report);
#else
            std::fwrite(line.data(), 1, static_cast<size_t>(o - line.data()), report);
#endif
        };
    }
    if (run.encoding()) {
        // The module replaces a character that code page 935 lacks by 0x6F
        // (or omits or escapes it) and only counts it: the stream finds it.
        so.probe = run.probe;
        so.stop_non_identical = opt.strict();
        so.count_non_identical = opt.omit || opt.substitute || opt.translit;
    }
    // Output that a block conversion (-j) already wrote, dropped when the
    // input is streamed again after it could not write the rest.
    uint64_t written_by_blocks = 0;
    icvhost::StreamConverter stream(
        run.conv,
        [&](const char* d, size_t n) {
            if (written_by_blocks >= n) {
                written_by_blocks -= n;
                return true;
            }
            d += written_by_blocks;
            n -= static_cast<size_t>(written_by_blocks);
            written_by_blocks = 0;
            return out.write(d, n);
        },
        so);
    // The record converter works on the stream up to its destructor, so it
    // ends before the stream does (it is declared before it, for `where`).
    struct EndRecordsFirst {
        std::optional<icvhost::RecordConverter>& records;
        ~EndRecordsFirst() { records.reset(); }
    } end_records_first{records};
    std::vector<char> record_buf;
    if (opt.records()) {
        icvhost::RecordOptions ro;
        ro.format = opt.rdw ? icvhost::RecordOptions::Format::kDescriptorWord
                            : icvhost::RecordOptions::Format::kFixed;
        ro.length = opt.record_length;
        ro.trim = opt.trim;
        ro.newline = run.encoding() ? "\x25" : "\n";
        ro.stop_at_open_shift = opt.illegal_bits() == 0;
        records.emplace(stream, ro);
        record_buf.resize(opt.buffer_size);
    }
    run.progress.start(name, fd);

    uint64_t read_total = 0;
    icvhost::StreamStatus st = icvhost::StreamStatus::kOk;
    icvhost::RecordStatus rs = icvhost::RecordStatus::kOk;
    // A regular file may be converted in blocks on several threads, when
    // nothing needs the stream's own handling.
    std::optional<icvhost::StreamError> in_blocks;
    BlockPlaces block_places;
    block_places.stop_non_identical = so.stop_non_identical;
    block_places.count_non_identical = so.count_non_identical;
    struct stat in_st;
    if (opt.jobs != 1 && !is_stdin && opt.illegal_bits() != icvhost::kIllegalDiscard &&
        !opt.report && !records && opt.newline == Newline::kNel && ::fstat(fd, &in_st) == 0 &&
        S_ISREG(in_st.st_mode) && in_st.st_size > 0) {
        // (A file whose size is given as 0, as those under /proc, may still
        // have content: it is streamed.)
        in_blocks = convert_file_in_blocks(
            opt.module, opt.block_behavior, fd, opt.jobs, so.newline_bytes,
            [&] { return out.fd(); }, [&](const char* d, size_t n) { return out.write(d, n); },
            written_by_blocks, [&](uint64_t done) { run.progress.update(done, false); },
            &block_places);
    }
    if (in_blocks) {
        st = in_blocks->status;
        if (st == icvhost::StreamStatus::kOk) read_total = static_cast<uint64_t>(in_st.st_size);
    }
    while (!in_blocks) {
        char* buf = records ? record_buf.data() : stream.space();
        ssize_t n = ::read(fd, buf, records ? record_buf.size() : stream.space_size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            run.progress.end_line();
            std::fprintf(stderr, "%s: cannot read '%s': %s\n", kProg, name.c_str(),
                         std::strerror(err));
            // What was converted stays written; the rest of this input is lost.
            stream.finish();
            return FileOutcome::kSkipped;
        }
        if (n == 0) break;
        read_total += static_cast<uint64_t>(n);
        if (records) {
            rs = records->feed(buf, static_cast<size_t>(n));
            if (rs != icvhost::RecordStatus::kOk) break;
        } else {
            st = stream.commit(static_cast<size_t>(n));
            if (st != icvhost::StreamStatus::kOk) break;
        }
        run.progress.update(read_total, false);
    }
    if (records) {
        if (rs == icvhost::RecordStatus::kOk) rs = records->finish();
        if (rs == icvhost::RecordStatus::kStream) st = stream.error().status;
    } else if (st == icvhost::StreamStatus::kOk && !in_blocks) {
        st = stream.finish();
    }
    if (st == icvhost::StreamStatus::kOk && rs == icvhost::RecordStatus::kOk)
        run.progress.update(read_total, true);
    run.progress.end_line();

    const icvhost::StreamError& e = in_blocks ? *in_blocks : stream.error();
    const auto off = static_cast<unsigned long long>(e.offset);
    switch (st) {
        case icvhost::StreamStatus::kOk: break;
        case icvhost::StreamStatus::kIllegal:
            std::fprintf(stderr, "%s: %s: illegal input sequence at offset %llu (%s)%s\n", kProg,
                         name.c_str(), off, where(e.line).c_str(), bytes_part(e.bytes).c_str());
            return FileOutcome::kStop;
        case icvhost::StreamStatus::kNonIdentical:
            std::fprintf(stderr,
                         "%s: %s: cannot convert %s at offset %llu (%s): no such character in "
                         "code page 935\n",
                         kProg, name.c_str(), code_point(e.bytes).c_str(), off,
                         where(e.line).c_str());
            return FileOutcome::kStop;
        case icvhost::StreamStatus::kIncomplete:
            std::fprintf(stderr,
                         "%s: %s: incomplete character or shift sequence at end of %s, "
                         "offset %llu (%s)%s\n",
                         kProg, name.c_str(), records ? "record" : "input", off,
                         where(e.line).c_str(), bytes_part(e.bytes).c_str());
            return FileOutcome::kStop;
        case icvhost::StreamStatus::kWriteError:
            if (!out.open_failed())
                std::fprintf(stderr, "%s: cannot write to '%s': %s\n", kProg, out.name().c_str(),
                             std::strerror(e.err));
            return FileOutcome::kStop;
        case icvhost::StreamStatus::kConverterError:
            std::fprintf(stderr, "%s: %s: conversion failed at offset %llu (%s): %s\n", kProg,
                         name.c_str(), off, where(e.line).c_str(), std::strerror(e.err));
            return FileOutcome::kStop;
    }
    if (records && rs != icvhost::RecordStatus::kOk) {
        const icvhost::RecordError& re = records->error();
        const auto rec = static_cast<unsigned long long>(re.record);
        const auto roff = static_cast<unsigned long long>(re.offset);
        switch (rs) {
            case icvhost::RecordStatus::kCutShort:
                std::fprintf(stderr,
                             "%s: %s: record %llu at offset %llu is cut short: %zu of %zu bytes "
                             "of its %s\n",
                             kProg, name.c_str(), rec, roff, re.have, re.want,
                             re.descriptor_cut ? "descriptor word" : "data");
                break;
            case icvhost::RecordStatus::kBadDescriptor:
                std::fprintf(stderr,
                             "%s: %s: record %llu at offset %llu: bad record descriptor word "
                             "%s\n",
                             kProg, name.c_str(), rec, roff, hex_bytes(re.bytes).c_str());
                break;
            case icvhost::RecordStatus::kShiftOpen:
                std::fprintf(stderr,
                             "%s: %s: record %llu at offset %llu ends in double-byte mode "
                             "(no shift-in byte)\n",
                             kProg, name.c_str(), rec, roff);
                break;
            default: break;
        }
        return FileOutcome::kStop;
    }
    // -c warns of every place it omitted, illegal input and characters code
    // page 935 lacks; --substitute of the characters it replaced by 0x6F.
    const uint64_t illegal = opt.omit ? stream.omitted_places() : 0;
    const uint64_t lacking =
        in_blocks ? block_places.non_identical : stream.non_identical_places();
    const uint64_t lacking_offset =
        in_blocks ? block_places.first_offset : stream.first_non_identical_offset();
    const uint64_t lacking_line =
        in_blocks ? block_places.first_line : stream.first_non_identical_line();
    if (!opt.silent && !opt.hex && !opt.strict() && illegal + lacking > 0) {
        const bool lacking_first =
            lacking > 0 && (illegal == 0 || lacking_offset < stream.first_omitted_offset());
        const char* what = lacking == 0    ? "illegal input"
                           : illegal == 0 ? "characters code page 935 lacks"
                                          : "illegal input and characters code page 935 lacks";
        const uint64_t places = illegal + lacking;
        std::fprintf(
            stderr, "%s: %s: warning: %s %s at %llu place%s, first at offset %llu (%s)\n", kProg,
            name.c_str(), what,
            opt.omit ? "omitted" : opt.translit ? "transliterated or substituted" : "substituted",
            static_cast<unsigned long long>(places), places == 1 ? "" : "s",
            static_cast<unsigned long long>(lacking_first ? lacking_offset
                                                          : stream.first_omitted_offset()),
            records ? "record"
                    : where(lacking_first ? lacking_line : stream.first_omitted_line()).c_str());
    }
    if (!opt.silent && records && records->open_shift_records() > 0) {
        std::fprintf(stderr,
                     "%s: %s: warning: %llu record%s end%s in double-byte mode, first record "
                     "%llu\n",
                     kProg, name.c_str(),
                     static_cast<unsigned long long>(records->open_shift_records()),
                     records->open_shift_records() == 1 ? "" : "s",
                     records->open_shift_records() == 1 ? "s" : "",
                     static_cast<unsigned long long>(records->first_open_shift_record()));
    }
    return FileOutcome::kOk;
}

// Whether the input named in ("-": standard input, whatever it was opened
// from) and the output path are the same regular file, which is then written
// through a temporary file. Devices and pipes are written as they are.
bool same_file(const std::string& in, const std::string& out) {
    struct stat sa, sb;
    const int ra = in == "-" ? ::fstat(STDIN_FILENO, &sa) : ::stat(in.c_str(), &sa);
    return ra == 0 && ::stat(out.c_str(), &sb) == 0 && S_ISREG(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether two paths name the same regular file, or would when created
// (a terminal or a device may be named twice).
bool same_path(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(a, ea);
    const auto cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// DIR/NAME for an input under --output-dir (NAME: the input's last name, its
// extension replaced by the suffix when one is given).
std::string output_in_dir(const Options& opt, const std::string& input) {
    std::string base = std::filesystem::path(input).filename().string();
    if (opt.has_suffix) {
        const size_t dot = base.rfind('.');
        if (dot != std::string::npos && dot > 0) base.resize(dot);
        base += opt.suffix;
    }
    return (std::filesystem::path(*opt.output_dir) / base).string();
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

bool parse_size(const char* s, size_t& out, unsigned long long max = 1ull << 30) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v == 0 || v > max || *s == '-') return false;
    out = static_cast<size_t>(v);
    return true;
}

int usage_error(const char* fmt, const char* arg = "") {
    std::fprintf(stderr, "%s: ", kProg);
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    usage_hint();
    return kExitUsage;
}

enum LongOnly {
    kOptModuleDir = 256,
    kOptSubstitute,
    kOptHex,
    kOptRestore,
    kOptProgress,
    kOptHelp,
    kOptUsage,
    kOptVersion,
    kOptBufferSize,
    kOptVerbose,
    kOptReport,
    kOptNewline,
    kOptRecordLength,
    kOptRdw,
    kOptTrim,
    kOptOutputDir,
    kOptSuffix,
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
        {"verbose", no_argument, nullptr, kOptVerbose},
        {"report", optional_argument, nullptr, kOptReport},
        {"newline", required_argument, nullptr, kOptNewline},
        {"record-length", required_argument, nullptr, kOptRecordLength},
        {"rdw", no_argument, nullptr, kOptRdw},
        {"trim", no_argument, nullptr, kOptTrim},
        {"output-dir", required_argument, nullptr, kOptOutputDir},
        {"suffix", required_argument, nullptr, kOptSuffix},
        {"jobs", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, kOptHelp},
        {"usage", no_argument, nullptr, kOptUsage},
        {"version", no_argument, nullptr, kOptVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    bool help = false;
    int c;
    while ((c = getopt_long(argc, argv, ":f:t:o:clsj:V?", longopts, nullptr)) != -1) {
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
            case kOptVerbose: opt.verbose = true; break;
            case kOptReport:
                opt.report = true;
                opt.report_file = optarg != nullptr ? optarg : "";
                break;
            case kOptNewline:
                if (std::strcmp(optarg, "nel") == 0) {
                    opt.newline = Newline::kNel;
                } else if (std::strcmp(optarg, "lf") == 0) {
                    opt.newline = Newline::kLf;
                } else {
                    return usage_error("invalid --newline '%s' (nel or lf)", optarg);
                }
                break;
            case kOptRecordLength:
                if (!parse_size(optarg, opt.record_length, kMaxRecordLength))
                    return usage_error("invalid record length '%s'", optarg);
                break;
            case kOptRdw: opt.rdw = true; break;
            case kOptTrim: opt.trim = true; break;
            case kOptOutputDir: opt.output_dir = optarg; break;
            case kOptSuffix:
                opt.suffix = optarg;
                opt.has_suffix = true;
                break;
            case kOptBufferSize:
                if (!parse_size(optarg, opt.buffer_size))
                    return usage_error("invalid buffer size '%s'", optarg);
                break;
            case kOptHelp: help = true; break;
            case kOptUsage: print_usage(); return kExitOk;
            case 'V':
            case kOptVersion: std::printf("%s %s\n", kProg, ICONV935_VERSION); return kExitOk;
            case ':': return usage_error("option '%s' needs an argument", argv[optind - 1]);
            case '?':
                // getopt answers '?' for -? and for unknown options; those
                // set optopt, except unknown long ones.
                if (optopt == 0 && std::strncmp(argv[optind - 1], "--", 2) != 0) {
                    help = true;
                    break;
                }
                [[fallthrough]];
            default: return usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    for (int i = optind; i < argc; ++i) opt.inputs.emplace_back(argv[i]);
    if (opt.inputs.empty()) opt.inputs.emplace_back("-");
    const std::string dir = choose_module_dir(opt.module_dir);
    if (help) {
        print_help(dir);
        return kExitOk;
    }
    // The suffixes iconv users write after a name: //IGNORE is -c,
    // //TRANSLIT the transliteration library (into code page 935).
    for (std::string* name : {&opt.from, &opt.to}) {
        const size_t at = name->find("//");
        if (at == std::string::npos) continue;
        const std::string suffixes = name->substr(at);
        name->resize(at);
        for (size_t i = 0; i < suffixes.size();) {
            size_t j = suffixes.find_first_of("/,", i);
            if (j == std::string::npos) j = suffixes.size();
            const std::string word = suffixes.substr(i, j - i);
            i = j + 1;
            if (word.empty()) continue;
            if (icvhost::iequals(word, "IGNORE")) {
                opt.omit = true;
            } else if (icvhost::iequals(word, "TRANSLIT")) {
                opt.translit = true;
            } else {
                return usage_error("unknown suffix '//%s' (//IGNORE or //TRANSLIT)", word.c_str());
            }
        }
    }
    if (int(opt.omit) + int(opt.substitute) + int(opt.hex) > 1)
        return usage_error("-c (or //IGNORE), --substitute and --hex exclude each other");
    if (opt.record_length != 0 && opt.rdw)
        return usage_error("--record-length and --rdw exclude each other");
    if (opt.trim && !opt.records()) return usage_error("--trim needs --record-length or --rdw");
    if (opt.output && opt.output_dir) return usage_error("-o and --output-dir exclude each other");
    if (opt.has_suffix && !opt.output_dir) return usage_error("--suffix needs --output-dir");
    if (opt.output_dir) {
        std::vector<std::string> outputs;
        for (const auto& in : opt.inputs) {
            if (in == "-")
                return usage_error("--output-dir needs named inputs, not standard input");
            const std::string out = output_in_dir(opt, in);
            for (const auto& o : outputs)
                if (o == out)
                    return usage_error("two inputs would be written to '%s'", out.c_str());
            outputs.push_back(out);
        }
    }

    if (!opt.report_file.empty()) {
        // The report is written while the inputs are read: never over one
        // of them or an output.
        for (const auto& in : opt.inputs) {
            if (in == "-" ? same_file(in, opt.report_file) : same_path(in, opt.report_file))
                return usage_error("the report file '%s' is also an input",
                                   opt.report_file.c_str());
            if (opt.output_dir && same_path(output_in_dir(opt, in), opt.report_file))
                return usage_error("the report file '%s' is also an output",
                                   opt.report_file.c_str());
        }
        if (opt.output && same_path(*opt.output, opt.report_file))
            return usage_error("the report file '%s' is also the output", opt.report_file.c_str());
    }

    if (opt.list) return list_conversions(dir);

    std::optional<icvhost::Converter> conv;
    std::optional<icvhost::Converter> probe;
    std::optional<icvhost::Direction> direction;
    try {
        auto module = icvhost::Module::find(opt.from, opt.to, dir);
        // Illegal input is handled by the stream, character by character
        // (see StreamOptions::illegal_bits), so it knows every place.
        // Characters that the target lacks (only code page 935 lacks any) are
        // the module's: -c omits them, --hex writes "NI--XX" per byte.
        direction = module->direction();
        const bool encoding = direction == icvhost::Direction::kEncode;
        if (opt.translit && encoding) {
            // Only code page 935 lacks characters; the converters look for
            // the library where they were built to.
            if (::access(ICONV935_TRANSLIT_PATH, R_OK) != 0) {
                std::fprintf(stderr,
                             "%s: //TRANSLIT: no transliteration library at %s; without it "
                             "use -c, --substitute or --hex for the characters code page 935 "
                             "lacks\n",
                             kProg, ICONV935_TRANSLIT_PATH);
                return kExitFailure;
            }
        }
        // The converters of a block conversion carry out the whole policy (a
        // module of another pairing is driven as decoding: no
        // transliteration); the stream's converter all but illegal_bits.
        const int word = icvhost::behavior_word(
            direction.value_or(icvhost::Direction::kDecode), opt.policy());
        const int bits = word & ~opt.illegal_bits();
        opt.block_behavior = word != 0 ? std::optional<int>(word) : std::nullopt;
        opt.module = module;
        conv.emplace(
            icvhost::Converter::open(module, bits != 0 ? std::optional<int>(bits) : std::nullopt));
        // The module handles the characters code page 935 lacks itself and
        // only counts them; the stream finds them with a second converter.
        if (encoding)
            probe.emplace(icvhost::Converter::open(
                module, bits != 0 ? std::optional<int>(bits) : std::nullopt));
    } catch (const icvhost::Error& e) {
        std::fprintf(stderr, "%s: %s\n", kProg, e.what());
        return kExitFailure;
    }
    if (opt.records() && direction != icvhost::Direction::kDecode) {
        std::fprintf(stderr, "%s: records (--record-length, --rdw) are read in %s only\n", kProg,
                     std::string(icvhost::kCanonicalSource).c_str());
        return kExitUsage;
    }

    if (opt.output_dir) {
        // Made as mkdir -p makes it, before anything is written.
        std::error_code ec;
        std::filesystem::create_directories(*opt.output_dir, ec);
        if (ec) {
            std::fprintf(stderr, "%s: cannot create output directory '%s': %s\n", kProg,
                         opt.output_dir->c_str(), ec.message().c_str());
            return kExitFailure;
        }
    }
    std::optional<iconv935::ReportFile> report_file;
    if (!opt.report_file.empty()) {
        report_file.emplace(opt.report_file);
        if (!report_file->can_open()) return kExitFailure;
    }

    uint64_t total = 0;
    unsigned files = 0;
    for (const auto& in : opt.inputs) {
        struct stat st;
        if (in != "-" && ::stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
            ++files;
        }
    }
    iconv935::Progress progress(opt.progress, !opt.output && !opt.output_dir, total, files);
    Run run{opt,
            *conv,
            direction,
            progress,
            opt.report,
            report_file ? &*report_file : nullptr,
            probe ? &*probe : nullptr};

    iconv935::remove_temporary_on_signals();
    int status = kExitOk;
    if (opt.output_dir) {
        // One output per input, each kept only when its input converted.
        for (const auto& in : opt.inputs) {
            const std::string path = output_in_dir(opt, in);
            iconv935::Output out(path, same_file(in, path));
            FileOutcome r = convert_input(run, in, out);
            if (!out.close(r == FileOutcome::kOk)) r = FileOutcome::kStop;
            if (r != FileOutcome::kOk) status = kExitFailure;
            if (r == FileOutcome::kStop) break;
        }
    } else {
        std::optional<iconv935::Output> out;
        if (opt.output) {
            bool in_place = false;
            for (const auto& in : opt.inputs)
                if (same_file(in, *opt.output)) in_place = true;
            out.emplace(*opt.output, in_place);
        } else {
            out.emplace();
        }
        for (const auto& in : opt.inputs) {
            FileOutcome r = convert_input(run, in, *out);
            if (r != FileOutcome::kOk) status = kExitFailure;
            if (r == FileOutcome::kStop) break;
        }
        if (!out->close(status == kExitOk)) status = kExitFailure;
    }
    if (report_file && !report_file->close()) status = kExitFailure;
    return status;
}
