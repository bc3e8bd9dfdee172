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
#include <functional>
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
// These fallbacks apply only when the build does not define the macros itself. This one is printed
// after the program name by -V and --version.
#define ICONV935_VERSION "unknown"
#endif
#ifndef ICONV935_TRANSLIT_PATH
// Only the access() test in open_converters uses this path. It is not handed to the converters,
// which have their own idea of where the library lies, so changing it here moves the test and not
// the place they load from.
#define ICONV935_TRANSLIT_PATH "/usr/lib/iconv/glyphbridge.so.1"
#endif
#ifndef ICONV935_MODULE_DIR_FROM_BIN
// Taken relative to the directory that holds the executable, not the current directory: a program
// at /usr/bin/iconv935 gets /usr/lib/iconv.
#define ICONV935_MODULE_DIR_FROM_BIN "../lib/iconv"
#endif

namespace {

// The exit statuses are also written out in print_help, so a change here needs one there. 64
// stands for a command line that is refused; a failure while converting gives 1.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr const char* kProg = "iconv935";
constexpr const char* kStdinName = "(standard input)";
// The limit of --record-length, 1048576 bytes. parse_size refuses only what is greater, so the
// limit itself is accepted.
constexpr size_t kMaxRecordLength = 1u << 20;

void usage_hint() { std::fprintf(stderr, "Try '%s --help' for more information.\n", kProg); }

void print_usage() {
    // The text is a printf format, so a literal percent sign added to it has to be doubled. It
    // goes to standard output because the user asked for it; refused command lines get only
    // usage_hint on standard error.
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

// The other pages the host knows, "1388, 937, ...".
std::string other_pages() {
    // Joins the page numbers with a comma and a space, putting the separator in front of each one
    // but the first. 935 is left out because the help text already names it in the sentence that
    // this list completes.
    std::string s;
    for (const int p : icvhost::pages()) {
        if (p == 935) continue;
        if (!s.empty()) s += ", ";
        s += std::to_string(p);
    }
    return s;
}

// The format has four %s, filled in this order: the program name, the other pages, the relative
// module directory and the directory chosen for this run. A line added with a %s of its own shifts
// those after it, so the argument list at the end must follow.
void print_help(const std::string& module_dir) {
    std::printf(
        "Usage: %s [OPTION...] [FILE...]\n"
        "Convert text between code page 935 (EBCDIC Simplified Chinese) and UTF-8\n"
        "(from code page 935 unless -f and -t say otherwise), and the same way\n"
        "code pages %s of the family: -f IBM-CPN (or CPN, IBMN,\n"
        "IBM-N, CCSIDN, CSIBMN, N, x-IBMN, the other converter's full name)\n"
        "-t UTF-8, or -f UTF-8 -t IBM-CPN.\n"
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
        kProg, other_pages().c_str(), ICONV935_MODULE_DIR_FROM_BIN, module_dir.c_str());
}

std::string exe_relative_module_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating null, so the string below is built from the returned length.
    // A failure, for instance where /proc is not mounted, gives an empty string, which
    // choose_module_dir takes as no directory.
    if (n <= 0) return {};
    std::filesystem::path exe(std::string(buf, static_cast<size_t>(n)));
    // lexically_normal folds the ".." in the text alone, without looking at the disk:
    // /usr/bin/../lib/iconv becomes /usr/lib/iconv. The result therefore may not exist, and the
    // caller tests it by listing its conversions.
    return (exe.parent_path() / ICONV935_MODULE_DIR_FROM_BIN).lexically_normal().string();
}

// An explicit option wins without a look at what the directory holds, so a wrong one shows up
// later as a missing module or an empty list. The directory beside the program is taken only when
// at least one conversion is found in it; otherwise a program run from an unusual place falls
// through to the host library's own directory.
std::string choose_module_dir(const std::optional<std::string>& option) {
    if (option) return *option;
    std::string rel = exe_relative_module_dir();
    if (!rel.empty() && !icvhost::list_conversions(rel).empty()) return rel;
    return icvhost::default_module_dir();
}

// kLf is carried out by the stream, which swaps the two line-end bytes on the EBCDIC side. A run
// with kLf is therefore streamed and never converted in blocks.
enum class Newline { kNel, kLf };

// What the command line asked for, completed in steps: parse_options fills it, apply_suffixes
// strips the encoding names and may set omit and translit, validate_options checks the
// combination, and open_converters adds module and block_behavior. From then on Run holds it by
// const reference, so the steps that convert only read it.
struct Options {
    std::string from{icvhost::kCanonicalSource};
    std::string to{icvhost::kCanonicalTarget};
    std::optional<std::string> output;
    std::optional<std::string> output_dir;
    std::string suffix;
    bool has_suffix = false;
    std::optional<std::string> module_dir;
    // Set by -c and also by //IGNORE. validate_options lets at most one of omit, substitute and
    // hex through; the conditional chains in the methods below rely on that, as they would
    // otherwise quietly prefer the first one they test.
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
    // 0 means no fixed-length records. parse_size refuses 0 on the command line, so the value
    // cannot be both given and unset.
    size_t record_length = 0;  // fixed-length records
    bool rdw = false;
    bool trim = false;
    size_t buffer_size = 64 * 1024;
    // 1 means streaming on one thread. 0 is passed on as it is and means one thread per core,
    // which is why convert_in_blocks compares with 1 rather than testing for more than 1.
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
        // Translit is not part of this choice: it concerns characters the target lacks, so with
        // //TRANSLIT alone illegal input still stops the conversion. The order of the tests
        // matches that of the two action methods below, so the word in a report agrees with what
        // was done.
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
        // The last word is also the answer when none of the three options is set, so this
        // describes a place only in a run where illegal input is passed over or replaced.
        return omit ? "omitted" : substitute ? "substituted" : "escaped";
    }
    // A character the target lacks is substituted unless -c or --hex.
    const char* non_identical_action() const {
        // Here -c and --hex come before translit: with both //TRANSLIT and //IGNORE given, a
        // character is reported as omitted.
        return omit ? "omitted" : hex ? "escaped" : translit ? "transliterated" : "substituted";
    }
    // Without -c, --substitute or --hex a character the target lacks stops
    // the conversion, as illegal input does.
    bool strict() const { return !omit && !substitute && !hex && !translit; }
};

// How one input ended, which tells convert_inputs whether to go on. kSkipped means the input could
// not be opened or read: the next one is still converted, but the exit status becomes 1. kStop
// ends the loop over the inputs, after a failed conversion or an output that could not be closed.
enum class FileOutcome { kOk, kSkipped, kStop };

std::string hex_bytes(const std::string& bytes) {
    std::string s;
    char buf[4];
    // The loop variable is unsigned so that a byte such as 0xE5 prints as E5 and not as a
    // sign-extended number. The buffer holds the longest piece exactly: a space, two digits and
    // the terminating null.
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
    // Decodes without checking, so the bytes must be one well-formed character. For E2 82 AC, n is
    // 3 and the mask 0x7F >> 3 is 0x0F, which leaves 2 of the lead byte; adding six bits twice
    // gives 0x82 and then 0x20AC. A single byte is taken unmasked, and an empty string gives
    // U+0000.
    uint32_t v = n > 0 ? p[0] : 0;
    if (n >= 2) v &= 0x7F >> n;
    for (size_t i = 1; i < n; ++i) v = (v << 6) | (p[i] & 0x3F);
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(v));
    return buf;
}

// What the inputs of one run share. Apart from direction and report these are references and
// pointers to objects that main owns and that must outlive it. The same converter serves one input
// after another, so two inputs cannot be converted at the same time.
struct Run {
    const Options& opt;
    icvhost::Converter& conv;
    std::optional<icvhost::Direction> direction;  // nullopt: a module of another pairing
    iconv935::Progress& progress;
    bool report;                        // places are reported
    // Null with report set means standard error; null with report unset means nothing is reported,
    // so test report first.
    iconv935::ReportFile* report_file;  // where, or nullptr: standard error
    // With a report into code page 935: finds the characters it lacks.
    icvhost::Converter* probe;  // or nullptr

    // An empty optional compares unequal to both directions, so for a module of another pairing
    // decoding() and encoding() are both false. One must not be written as the negation of the
    // other.
    bool decoding() const { return direction == icvhost::Direction::kDecode; }
    bool encoding() const { return direction == icvhost::Direction::kEncode; }
};

// The conversion of one input into out, in steps: opening it, the stream's
// options (and the report's lines), converting (in blocks on several
// threads, or streamed), and reporting how it went. Messages go to stderr.
class InputConversion {
  public:
    // Keeps references to run and out, which must outlive the object. Members are initialised in
    // the order they are declared, and name_ reads is_stdin_, so is_stdin_ has to stay declared
    // before it.
    InputConversion(Run& run, const std::string& arg, iconv935::Output& out)
        : run_(run),
          opt_(run.opt),
          out_(out),
          is_stdin_(arg == "-"),
          arg_(arg),
          name_(is_stdin_ ? kStdinName : arg) {}
    ~InputConversion() {
        records_.reset();  // the record converter works on the stream up to its end
        stream_.reset();
        // Standard input is left open because this object did not open it; a second "-" among the
        // inputs then reads on from the same descriptor and finds its end.
        if (fd_ >= 0 && !is_stdin_) ::close(fd_);
    }

    // The order matters. The stream takes its options when it is made, so they are set first. It
    // is made even if the blocks do the work, because it takes over when they give up and
    // warn_of_places reads it in either case. When convert_in_blocks returns true, nothing is
    // streamed. An unreadable input returns before end_input, having printed its own message.
    FileOutcome convert() {
        if (!open_input()) return FileOutcome::kSkipped;
        if (opt_.verbose) std::fprintf(stderr, "%s:\n", name_.c_str());
        set_stream_options();
        open_stream();
        run_.progress.start(name_, fd_);
        if (!convert_in_blocks() && !convert_streamed()) return FileOutcome::kSkipped;
        end_input();
        if (!report_failure() || !report_record_failure()) return FileOutcome::kStop;
        warn_of_places();
        return FileOutcome::kOk;
    }

  private:
    bool open_input() {
        // After a failed open fd_ is -1, which the destructor tests, and convert returns kSkipped
        // so that the remaining inputs still get their turn.
        fd_ = STDIN_FILENO;
        if (is_stdin_) return true;
        fd_ = ::open(arg_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) return true;
        std::fprintf(stderr, "%s: cannot open input file '%s': %s\n", kProg, arg_.c_str(),
                     std::strerror(errno));
        return false;
    }

    // "line 3" or, with records, "record 3".
    std::string where(uint64_t line) const {
        // With records the line passed in is ignored and the number is the one the record
        // converter stands at, so the text describes the present position and must be built before
        // more input is fed.
        return (records_ ? "record " + std::to_string(records_->record())
                         : "line " + std::to_string(line));
    }

    void set_stream_options() {
        // Besides configuring the stream, so_ is read again by convert_in_blocks, which copies
        // stop_non_identical and count_non_identical and passes newline_bytes on. That keeps the
        // two ways of converting in agreement on line numbers and on characters code page 935
        // lacks.
        icvhost::StreamOptions& so = so_;
        so.piece_size = opt_.buffer_size;
        so.illegal_bits = opt_.illegal_bits();
        // The module applies -c, --substitute and --hex itself, in bulk; the
        // stream handles each place alone only for the report, and counts the
        // places for the warning of -c.
        so.places = run_.report ? icvhost::StreamOptions::Places::kEach
                    : opt_.omit ? icvhost::StreamOptions::Places::kCount
                                : icvhost::StreamOptions::Places::kNone;
        if (run_.decoding()) {
            // Lines end where the text gets U+000A (0x25, or 0x15 swapped into its
            // place) and, with nel, also at NEL 0x15.
            so.newline_bytes =
                opt_.newline == Newline::kNel ? std::string("\x25\x15", 2) : std::string("\x25");
        } else {
            // Reached when encoding and also for a module of another pairing, whose input lines
            // are then counted by line feeds.
            so.newline_bytes = "\n";
        }
        if (opt_.records()) so.newline_bytes.clear();  // records count instead
        // It is the EBCDIC side whose bytes are swapped: the input when decoding, the output when
        // encoding. A module of another pairing has no known EBCDIC side, so nothing is swapped
        // for it.
        if (opt_.newline == Newline::kLf)
            so.newline_swap = run_.decoding()   ? icvhost::NewlineSwap::kInput
                              : run_.encoding() ? icvhost::NewlineSwap::kOutput
                                                : icvhost::NewlineSwap::kNone;
        if (run_.report) so.on_place = place_reporter();
        if (run_.encoding()) {
            // The module replaces a character that code page 935 lacks by 0x6F
            // (or omits or escapes it) and only counts it: the stream finds it.
            so.probe = run_.probe;
            // Four options decide between these two. With none of them the first lacking character
            // stops the run; with -c, --substitute or //TRANSLIT such characters are counted for
            // the warning. --hex alone sets neither, which fits warn_of_places, as it prints no
            // such warning under --hex.
            so.stop_non_identical = opt_.strict();
            so.count_non_identical = opt_.omit || opt_.substitute || opt_.translit;
        }
    }

    // One line per place, "NAME: offset N (line L): ACTION: XX XX", put
    // together by hand in one buffer: a dirty input has millions of them.
    std::function<void(const icvhost::Place&)> place_reporter() {
        // The line buffer lives in the closure and keeps its size from call to call, hence
        // mutable: after the longest line so far no more memory is requested. The closure also
        // holds this, so it must not be used after the InputConversion is gone.
        return [this, head = name_ + ": offset ", line = std::string()](
                   const icvhost::Place& p) mutable {
            // The handle is asked for at each place. A null one drops the line and lets the
            // conversion go on.
            FILE* report = run_.report_file != nullptr ? run_.report_file->get() : stderr;
            if (report == nullptr) return;
            const char* action =
                p.non_identical ? opt_.non_identical_action() : opt_.illegal_action();
            const char* where = records_ ? " (record " : " (line ";
            const size_t action_len = std::strlen(action), where_len = std::strlen(where);
            // An upper bound for the whole line, since put and put_number copy without checking.
            // Two numbers take up to 20 digits each, the fixed pieces "): ", ": " and the newline
            // take 6 of the 8 spare bytes, and n bytes in hex take 3n - 1. Whatever is added to
            // the line must be added here too.
            const size_t most =
                head.size() + 2 * 20 + where_len + action_len + 8 + 3 * p.bytes.size();
            if (line.size() < most) line.resize(most);
            char* o = line.data();
            auto put = [&o](const char* d, size_t n) {
                std::memcpy(o, d, n);
                o += n;
            };
            // Decimal, two digits at a time from the end.
            auto put_number = [&o](uint64_t v) {
                // A table of the pairs "00" to "99" in one run of 200 characters, built at compile
                // time. The pair for 47 starts at index 94, where '4' and '7' stand.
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
                // Fills digits from its end. For 12345 it stores "45", then "23", and leaves 1 for
                // the single-digit branch, giving "12345". 0 skips the loop and is written by that
                // same branch. The largest 64-bit value has 20 digits and just fits.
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
            put_number(records_ ? records_->record() : p.line);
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

    void open_stream() {
        // Output that a block conversion (-j) already wrote is dropped when
        // the input is streamed again after it could not write the rest.
        stream_.emplace(
            run_.conv,
            [this](const char* d, size_t n) {
                // The count is read at each call, so it may be set after the stream is made, as
                // convert_in_blocks does. With 10000 bytes already written and pieces of 4096, two
                // pieces are dropped whole, which leaves 1808; the third loses its first 1808
                // bytes and the other 2288 are written. This works only because streaming gives
                // the same output bytes as the blocks did.
                if (written_by_blocks_ >= n) {
                    written_by_blocks_ -= n;
                    return true;
                }
                d += written_by_blocks_;
                n -= static_cast<size_t>(written_by_blocks_);
                written_by_blocks_ = 0;
                return out_.write(d, n);
            },
            so_);
        if (opt_.records()) {
            icvhost::RecordOptions ro;
            ro.format = opt_.rdw ? icvhost::RecordOptions::Format::kDescriptorWord
                                 : icvhost::RecordOptions::Format::kFixed;
            ro.length = opt_.record_length;
            ro.trim = opt_.trim;
            ro.newline = run_.encoding() ? "\x25" : "\n";
            // When nothing is said about illegal input, a record that ends in double-byte mode
            // stops the run with kShiftOpen. Under -c, --substitute or --hex it does not stop;
            // such records are counted and warn_of_places mentions them.
            ro.stop_at_open_shift = opt_.illegal_bits() == 0;
            records_.emplace(*stream_, ro);
            // Only records need a buffer here. Without them convert_streamed reads directly into
            // the space the stream provides.
            record_buf_.resize(opt_.buffer_size);
        }
    }

    // A regular file may be converted in blocks on several threads, when
    // nothing needs the stream's own handling. False when it is not.
    bool convert_in_blocks() {
        // Copied before the call because the block conversion reads these two wishes from the same
        // structure in which it returns its counts. If it is not run, the counts stay 0 and
        // warn_of_places takes those of the stream.
        block_places_.stop_non_identical = so_.stop_non_identical;
        block_places_.count_non_identical = so_.count_non_identical;
        struct stat in_st;
        // (A file whose size is given as 0, as those under /proc, may still
        // have content: it is streamed.)
        if (opt_.jobs == 1 || is_stdin_ || opt_.illegal_bits() == icvhost::kIllegalDiscard ||
            opt_.report || records_ || opt_.newline != Newline::kNel || ::fstat(fd_, &in_st) != 0 ||
            !S_ISREG(in_st.st_mode) || in_st.st_size <= 0)
            return false;
        // Output goes either to the descriptor from out_.fd(), where the threads write at their
        // own offsets, or in order through out_.write. The descriptor is requested by a callback
        // so that the output is opened only when there is something to write.
        in_blocks_ = convert_file_in_blocks(
            opt_.module, opt_.block_behavior, fd_, opt_.jobs, so_.newline_bytes,
            [this] { return out_.fd(); }, [this](const char* d, size_t n) { return out_.write(d, n); },
            written_by_blocks_, [this](uint64_t done) { run_.progress.update(done, false); },
            &block_places_);
        // No result means the input still has to be streamed, possibly with written_by_blocks_ set
        // to the output that already stands in the file. The block conversion reads the input
        // through a mapping and leaves the offset of fd_ alone, so convert_streamed starts at the
        // first byte.
        if (!in_blocks_) return false;
        st_ = in_blocks_->status;
        // Set only on success, where end_input shows it as the final progress. After a failure the
        // progress is not completed, so the value is not needed.
        if (st_ == icvhost::StreamStatus::kOk) read_total_ = static_cast<uint64_t>(in_st.st_size);
        return true;
    }

    // Reads the input piece by piece into the stream (or the records). False
    // when it cannot be read: what was converted stays written, the rest of
    // this input is lost.
    bool convert_streamed() {
        for (;;) {
            // Without records the bytes are read where the stream wants them and commit only says
            // how many arrived, which saves a copy. A short read, usual with pipes, is fine:
            // whatever number came is handed on.
            char* buf = records_ ? record_buf_.data() : stream_->space();
            ssize_t n = ::read(fd_, buf, records_ ? record_buf_.size() : stream_->space_size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // errno is saved first because end_line may change it before the message is
                // printed.
                int err = errno;
                run_.progress.end_line();
                std::fprintf(stderr, "%s: cannot read '%s': %s\n", kProg, name_.c_str(),
                             std::strerror(err));
                // Gives the stream the chance to end what it was fed. Its result is not looked at:
                // the read error has been reported and this input counts as skipped in any case.
                stream_->finish();
                return false;
            }
            if (n == 0) break;
            read_total_ += static_cast<uint64_t>(n);
            if (records_) {
                // A failed status leaves the loop but still returns true, since the input was
                // readable. The status stays in rs_, or in st_ below, and is turned into a message
                // by the two report methods.
                rs_ = records_->feed(buf, static_cast<size_t>(n));
                if (rs_ != icvhost::RecordStatus::kOk) break;
            } else {
                st_ = stream_->commit(static_cast<size_t>(n));
                if (st_ != icvhost::StreamStatus::kOk) break;
            }
            run_.progress.update(read_total_, false);
        }
        return true;
    }

    void end_input() {
        // finish is called only when nothing has failed yet, so an earlier error is not replaced
        // by one about the end of the input. kStream means that the stream below the records
        // failed; its status is copied to st_ so that report_failure prints it. After a block
        // conversion the stream was never fed and is not finished.
        if (records_) {
            if (rs_ == icvhost::RecordStatus::kOk) rs_ = records_->finish();
            if (rs_ == icvhost::RecordStatus::kStream) st_ = stream_->error().status;
        } else if (st_ == icvhost::StreamStatus::kOk && !in_blocks_) {
            st_ = stream_->finish();
        }
        if (st_ == icvhost::StreamStatus::kOk && rs_ == icvhost::RecordStatus::kOk)
            run_.progress.update(read_total_, true);
        // Called on success and failure alike, and before the report methods print, so that a
        // message does not land on the progress line.
        run_.progress.end_line();
    }

    // The message of a failed conversion; false when there was one.
    bool report_failure() const {
        // The two sources have the same type, so the messages below do not depend on how the input
        // was converted. st_ was set from the same source.
        const icvhost::StreamError& e = in_blocks_ ? *in_blocks_ : stream_->error();
        const auto off = static_cast<unsigned long long>(e.offset);
        const char* name = name_.c_str();
        switch (st_) {
            case icvhost::StreamStatus::kOk: return true;
            case icvhost::StreamStatus::kIllegal:
                std::fprintf(stderr, "%s: %s: illegal input sequence at offset %llu (%s)%s\n",
                             kProg, name, off, where(e.line).c_str(), bytes_part(e.bytes).c_str());
                break;
            // Here the bytes are one UTF-8 character of the input and not EBCDIC, so they are
            // shown as a code point: E2 82 AC appears as U+20AC.
            case icvhost::StreamStatus::kNonIdentical:
                std::fprintf(stderr,
                             "%s: %s: cannot convert %s at offset %llu (%s): no such character in "
                             "code page 935\n",
                             kProg, name, code_point(e.bytes).c_str(), off, where(e.line).c_str());
                break;
            case icvhost::StreamStatus::kIncomplete:
                std::fprintf(stderr,
                             "%s: %s: incomplete character or shift sequence at end of %s, "
                             "offset %llu (%s)%s\n",
                             kProg, name, records_ ? "record" : "input", off,
                             where(e.line).c_str(), bytes_part(e.bytes).c_str());
                break;
            case icvhost::StreamStatus::kWriteError:
                // When the output could not be opened this adds no message, but the result is
                // still false and the run stops.
                if (!out_.open_failed())
                    std::fprintf(stderr, "%s: cannot write to '%s': %s\n", kProg,
                                 out_.name().c_str(), std::strerror(e.err));
                break;
            case icvhost::StreamStatus::kConverterError:
                std::fprintf(stderr, "%s: %s: conversion failed at offset %llu (%s): %s\n", kProg,
                             name, off, where(e.line).c_str(), std::strerror(e.err));
                break;
        }
        return false;
    }

    // The message of a record that could not be read; false when there was one.
    bool report_record_failure() const {
        // Runs after report_failure has returned true, so what is left are faults in the record
        // structure itself and not in the text of a record.
        if (!records_ || rs_ == icvhost::RecordStatus::kOk) return true;
        const icvhost::RecordError& re = records_->error();
        const auto rec = static_cast<unsigned long long>(re.record);
        const auto roff = static_cast<unsigned long long>(re.offset);
        const char* name = name_.c_str();
        switch (rs_) {
            case icvhost::RecordStatus::kCutShort:
                std::fprintf(stderr,
                             "%s: %s: record %llu at offset %llu is cut short: %zu of %zu bytes "
                             "of its %s\n",
                             kProg, name, rec, roff, re.have, re.want,
                             re.descriptor_cut ? "descriptor word" : "data");
                break;
            case icvhost::RecordStatus::kBadDescriptor:
                std::fprintf(stderr,
                             "%s: %s: record %llu at offset %llu: bad record descriptor word "
                             "%s\n",
                             kProg, name, rec, roff, hex_bytes(re.bytes).c_str());
                break;
            case icvhost::RecordStatus::kShiftOpen:
                std::fprintf(stderr,
                             "%s: %s: record %llu at offset %llu ends in double-byte mode "
                             "(no shift-in byte)\n",
                             kProg, name, rec, roff);
                break;
            // kStream has no message here: end_input has copied the stream's status to st_, and
            // report_failure, called earlier, speaks for it.
            default: break;
        }
        return false;
    }

    // -c warns of every place it omitted, illegal input and characters code
    // page 935 lacks; --substitute of the characters it replaced by 0x6F.
    void warn_of_places() const {
        const icvhost::StreamConverter& stream = *stream_;
        // Only -c counts illegal places. A run with -c is never converted in blocks, so after a
        // block conversion this is 0 and the stream's offsets, which were never set by any input,
        // are not consulted below.
        const uint64_t illegal = opt_.omit ? stream.omitted_places() : 0;
        const uint64_t lacking =
            in_blocks_ ? block_places_.non_identical : stream.non_identical_places();
        const uint64_t lacking_offset =
            in_blocks_ ? block_places_.first_offset : stream.first_non_identical_offset();
        const uint64_t lacking_line =
            in_blocks_ ? block_places_.first_line : stream.first_non_identical_line();
        if (!opt_.silent && !opt_.hex && !opt_.strict() && illegal + lacking > 0) {
            // The warning names the earlier of two first places. With illegal input first at
            // offset 40 and a lacking character first at 12 it gives 12 and that character's line.
            // The count must be tested before the offset, as an offset of 0 also stands for none
            // found.
            const bool lacking_first =
                lacking > 0 && (illegal == 0 || lacking_offset < stream.first_omitted_offset());
            const char* what = lacking == 0    ? "illegal input"
                               : illegal == 0 ? "characters code page 935 lacks"
                                              : "illegal input and characters code page 935 lacks";
            const uint64_t places = illegal + lacking;
            std::fprintf(
                stderr, "%s: %s: warning: %s %s at %llu place%s, first at offset %llu (%s)\n",
                kProg, name_.c_str(), what,
                opt_.omit      ? "omitted"
                : opt_.translit ? "transliterated or substituted"
                                : "substituted",
                static_cast<unsigned long long>(places), places == 1 ? "" : "s",
                static_cast<unsigned long long>(lacking_first ? lacking_offset
                                                              : stream.first_omitted_offset()),
                records_ ? "record"
                         : where(lacking_first ? lacking_line : stream.first_omitted_line())
                               .c_str());
        }
        // Independent of the warning above and printed under --hex as well, since an open shift is
        // passed over whenever illegal input does not stop the run.
        if (!opt_.silent && records_ && records_->open_shift_records() > 0) {
            std::fprintf(stderr,
                         "%s: %s: warning: %llu record%s end%s in double-byte mode, first record "
                         "%llu\n",
                         kProg, name_.c_str(),
                         static_cast<unsigned long long>(records_->open_shift_records()),
                         records_->open_shift_records() == 1 ? "" : "s",
                         records_->open_shift_records() == 1 ? "s" : "",
                         static_cast<unsigned long long>(records_->first_open_shift_record()));
        }
    }

    Run& run_;
    const Options& opt_;
    iconv935::Output& out_;
    const bool is_stdin_;
    const std::string arg_;
    const std::string name_;
    int fd_ = -1;
    icvhost::StreamOptions so_;
    // Optional because it can be built only after so_ is filled in. It is declared before
    // records_, which refers to it, so that the order of destruction is right even without the
    // explicit resets in the destructor.
    std::optional<icvhost::StreamConverter> stream_;
    std::optional<icvhost::RecordConverter> records_;
    std::vector<char> record_buf_;
    // Output bytes that a block conversion left in the file before it gave up. The stream's sink
    // counts it down to 0 and passes on what follows.
    uint64_t written_by_blocks_ = 0;
    // Holds a value exactly when the block conversion ran to a result, good or bad. The report
    // methods test it to choose between its findings and those of the stream.
    std::optional<icvhost::StreamError> in_blocks_;
    BlockPlaces block_places_;
    uint64_t read_total_ = 0;
    icvhost::StreamStatus st_ = icvhost::StreamStatus::kOk;
    icvhost::RecordStatus rs_ = icvhost::RecordStatus::kOk;
};

FileOutcome convert_input(Run& run, const std::string& arg, iconv935::Output& out) {
    // A fresh object for each input keeps offsets, counts and errors from carrying over to the
    // next. It is destroyed on return, so the input is closed before the caller closes the output.
    InputConversion input(run, arg, out);
    return input.convert();
}

// Whether the input named in ("-": standard input, whatever it was opened
// from) and the output path are the same regular file, which is then written
// through a temporary file. Devices and pipes are written as they are.
bool same_file(const std::string& in, const std::string& out) {
    struct stat sa, sb;
    // Standard input has no path, so its descriptor is examined; that finds the case where the
    // shell has redirected the output file into it. Comparing device and inode sees through links
    // and different spellings. An output that does not exist yet gives false.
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
    // Reached when at least one of them cannot be examined, usually because it does not exist yet.
    // weakly_canonical resolves the part that exists and tidies the rest, so r.txt and ./r.txt
    // compare equal before either is made. An error counts as different.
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
        // Only the last extension goes: a.b.cp935 with .txt becomes a.b.txt. A dot in first place
        // is part of the name, so .profile becomes .profile.txt. has_suffix rather than a
        // non-empty suffix decides, so --suffix= with nothing after it just removes the extension.
        const size_t dot = base.rfind('.');
        if (dot != std::string::npos && dot > 0) base.resize(dot);
        base += opt.suffix;
    }
    return (std::filesystem::path(*opt.output_dir) / base).string();
}

int list_conversions(const std::string& dir) {
    auto found = icvhost::list_conversions(dir);
    // A directory without modules counts as a failure, so that a script can tell a wrong
    // --module-dir from the exit status. The list itself goes to standard output with a tab in
    // front of the path.
    if (found.empty()) {
        std::fprintf(stderr, "%s: no conversion modules in %s\n", kProg, dir.c_str());
        return kExitFailure;
    }
    for (const auto& c : found)
        std::printf("%s -> %s\t%s\n", c.from.c_str(), c.to.c_str(), c.path.c_str());
    return kExitOk;
}

// Accepts a decimal number from 1 to max and leaves out untouched otherwise. Trailing characters
// are refused, so 64k is an error and not 64. strtoull accepts a minus sign and wraps the value
// around, which is why a leading one is tested for separately.
bool parse_size(const char* s, size_t& out, unsigned long long max = 1ull << 30) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v == 0 || v > max || *s == '-') return false;
    out = static_cast<size_t>(v);
    return true;
}

// fmt is used as a printf format with at most one %s, so text from the command line belongs in arg
// and never in fmt. It returns the status, which lets callers print and leave in one statement.
int usage_error(const char* fmt, const char* arg = "") {
    std::fprintf(stderr, "%s: ", kProg);
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    usage_hint();
    return kExitUsage;
}

enum LongOnly {
    // Starts above the range of a character so that these values cannot clash with the letters of
    // the short options, which arrive in the same switch.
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

// Unlike parse_size this accepts 0, which asks for one thread per core. A negative number needs no
// test of its own here: strtoul turns -1 into its largest value, which is over the limit of 1024.
bool parse_jobs(const char* s, unsigned& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v > 1024) return false;
    out = static_cast<unsigned>(v);
    return true;
}

// ---- The steps of main. Each returns nullopt to go on, or the exit status.

// Reads the options into opt (and whether --help was asked for).
std::optional<int> parse_options(int argc, char** argv, Options& opt, bool& help) {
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
    // getopt prints nothing itself, so the messages come from here in the program's own form. The
    // colon that leads the option string makes a missing argument come back as ':' and not as '?',
    // which keeps it apart from an unknown option.
    opterr = 0;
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
                // The argument is optional, so getopt takes it only when joined as --report=FILE.
                // In "--report x" the x is an input and the report goes to standard error.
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
            // Only noted here, because the help text shows the module directory and that is chosen
            // after parsing. --usage and --version need nothing more and return at once, so
            // options after them are not looked at.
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
    // What getopt_long leaves from optind on are the inputs. With none given a single "-" is
    // added, so the later steps can count on at least one input.
    for (int i = optind; i < argc; ++i) opt.inputs.emplace_back(argv[i]);
    if (opt.inputs.empty()) opt.inputs.emplace_back("-");
    return std::nullopt;
}

// The suffixes iconv users write after a name: //IGNORE is -c, //TRANSLIT
// the transliteration library (into code page 935).
std::optional<int> apply_suffixes(Options& opt) {
    // Cuts the name at the first "//" and goes through the rest word by word.
    // IBM935//TRANSLIT//IGNORE leaves IBM935 and sets both flags; the empty words between the
    // slashes are skipped. A comma separates too, as in //TRANSLIT,IGNORE. This must run before
    // the module is looked up, which needs the bare names.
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
    return std::nullopt;
}

// Options that exclude each other, outputs that would collide, a report
// written over an input or an output.
std::optional<int> validate_options(const Options& opt) {
    // Runs after apply_suffixes, so -f NAME//IGNORE together with --hex is caught as well.
    // Translit is not in the sum: it may be combined with one of the three.
    if (int(opt.omit) + int(opt.substitute) + int(opt.hex) > 1)
        return usage_error("-c (or //IGNORE), --substitute and --hex exclude each other");
    if (opt.record_length != 0 && opt.rdw)
        return usage_error("--record-length and --rdw exclude each other");
    if (opt.trim && !opt.records()) return usage_error("--trim needs --record-length or --rdw");
    if (opt.output && opt.output_dir) return usage_error("-o and --output-dir exclude each other");
    if (opt.has_suffix && !opt.output_dir) return usage_error("--suffix needs --output-dir");
    if (opt.output_dir) {
        // Only the last name of an input is kept, so x/a.cp935 and y/a.cp935 would both go to
        // DIR/a.cp935. With a suffix, a.cp935 and a.ibm clash as well. Each output is compared
        // with those before it, and a clash is refused before any file is touched.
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
            // Standard input can only be examined through its descriptor, hence same_file. For
            // named files same_path is used because it also recognises a file that does not exist
            // yet. This has to be settled before prepare_outputs deals with the report file.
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

    return std::nullopt;
}

// Finds the module and opens the converter (and, into code page 935, the
// probe that finds the characters it lacks); sets the behaviour of block
// conversions in opt.
std::optional<int> open_converters(Options& opt, const std::string& dir,
                                   std::optional<icvhost::Converter>& conv,
                                   std::optional<icvhost::Converter>& probe) {
    try {
        auto module = icvhost::Module::find(opt.from, opt.to, dir);
        // Illegal input is handled by the stream, character by character
        // (see StreamOptions::illegal_bits), so it knows every place.
        // Characters that the target lacks (only code page 935 lacks any) are
        // the module's: -c omits them, --hex writes "NI--XX" per byte.
        const std::optional<icvhost::Direction> direction = module->direction();
        const bool encoding = direction == icvhost::Direction::kEncode;
        // When decoding, //TRANSLIT is accepted and needs no library. When encoding, the test is
        // made here so that a missing library ends the run before any input is read.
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
        // The bits for illegal input are taken out because the stream switches them on itself at
        // the places concerned. The converters of a block conversion have no such stream around
        // them and get the whole word.
        const int bits = word & ~opt.illegal_bits();
        // A word of 0 is passed as no behaviour at all, here and for the two converters below.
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
    // The direction is known only once the module has been found, so this test cannot stand in
    // validate_options. It still returns the status of a refused command line, because the options
    // are at fault.
    if (opt.records() && conv->module().direction() != icvhost::Direction::kDecode) {
        std::fprintf(stderr, "%s: records (--record-length, --rdw) are read in %s only\n", kProg,
                     std::string(icvhost::kCanonicalSource).c_str());
        return kExitUsage;
    }

    return std::nullopt;
}

// What is made before anything is written: the output directory, the
// report file.
std::optional<int> prepare_outputs(const Options& opt,
                                   std::optional<iconv935::ReportFile>& report_file) {
    if (opt.output_dir) {
        // Made as mkdir -p makes it, before anything is written.
        std::error_code ec;
        // A directory that already exists is not an error. This overload reports through ec and
        // does not throw.
        std::filesystem::create_directories(*opt.output_dir, ec);
        if (ec) {
            std::fprintf(stderr, "%s: cannot create output directory '%s': %s\n", kProg,
                         opt.output_dir->c_str(), ec.message().c_str());
            return kExitFailure;
        }
    }
    if (!opt.report_file.empty()) {
        report_file.emplace(opt.report_file);
        // Asked now so that a report that cannot be written ends the run before the first input is
        // converted.
        if (!report_file->can_open()) return kExitFailure;
    }

    return std::nullopt;
}

// Converts every input: one output per input under --output-dir (each kept
// only when its input converted), else all into one.
int convert_inputs(Run& run) {
    const Options& opt = run.opt;
    iconv935::remove_temporary_on_signals();
    int status = kExitOk;
    if (opt.output_dir) {
        // One output per input, each kept only when its input converted.
        for (const auto& in : opt.inputs) {
            const std::string path = output_in_dir(opt, in);
            // DIR may be the directory the input lies in, which makes the two the same file; the
            // flag tells Output so before anything is written.
            iconv935::Output out(path, same_file(in, path));
            FileOutcome r = convert_input(run, in, out);
            // The output is closed even when the conversion failed, and told which it was. A close
            // that fails turns a good result into kStop, as the following outputs would likely
            // meet the same trouble.
            if (!out.close(r == FileOutcome::kOk)) r = FileOutcome::kStop;
            if (r != FileOutcome::kOk) status = kExitFailure;
            if (r == FileOutcome::kStop) break;
        }
    } else {
        std::optional<iconv935::Output> out;
        if (opt.output) {
            // It is enough that one of the inputs is the output, at whatever position: that file
            // must still be readable when its turn comes.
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
        // One skipped input is enough for the output to be closed as failed, even if the others
        // converted well.
        if (!out->close(status == kExitOk)) status = kExitFailure;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    bool help = false;
    if (auto exit = parse_options(argc, argv, opt, help)) return *exit;
    // Chosen before anything else is checked because both the help text and --list need it. --help
    // then works even beside options that would be refused later, and --list returns without
    // opening a converter.
    const std::string dir = choose_module_dir(opt.module_dir);
    if (help) {
        print_help(dir);
        return kExitOk;
    }
    if (auto exit = apply_suffixes(opt)) return *exit;
    if (auto exit = validate_options(opt)) return *exit;
    if (opt.list) return list_conversions(dir);

    // These stay in main because Run refers to them until the last input is done. The probe
    // remains empty unless the conversion goes into code page 935.
    std::optional<icvhost::Converter> conv;
    std::optional<icvhost::Converter> probe;
    if (auto exit = open_converters(opt, dir, conv, probe)) return *exit;
    std::optional<iconv935::ReportFile> report_file;
    if (auto exit = prepare_outputs(opt, report_file)) return *exit;

    uint64_t total = 0;
    unsigned files = 0;
    // Adds up sizes for the progress display. Standard input, pipes and devices have no size known
    // beforehand and are left out, as are names that cannot be examined; those get their message
    // when they are opened.
    for (const auto& in : opt.inputs) {
        struct stat st;
        if (in != "-" && ::stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
            ++files;
        }
    }
    // The second argument is true when the converted text goes to standard output, that is, with
    // neither -o nor --output-dir.
    iconv935::Progress progress(opt.progress, !opt.output && !opt.output_dir, total, files);
    Run run{opt,
            *conv,
            conv->module().direction(),
            progress,
            opt.report,
            report_file ? &*report_file : nullptr,
            probe ? &*probe : nullptr};

    iconv935::remove_temporary_on_signals();
    int status = convert_inputs(run);
    // Closed only after the last input, since each of them adds to it. A failure here makes the
    // exit status 1 even if the conversions went well.
    if (report_file && !report_file->close()) status = kExitFailure;
    return status;
}
