// iconv935's output files when things go wrong: which failures leave an
// existing output as it was (compared with glibc's iconv where it is
// installed), and in-place conversion through symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using namespace cli_support;

const char* const kGlibcIconv = "/usr/bin/iconv";
const std::string kOld = "old contents\n";

// One kind of input, for both tools: iconv935 reads code page 935, glibc's
// iconv UTF-8 converted to ASCII.
enum class In { kGood, kMissing, kIllegalFirst, kCutAfterText };

std::string make_input(const TempDir& dir, In kind, bool glibc, int n) {
    const std::string path = dir.file((glibc ? "g" : "c") + std::to_string(n));
    switch (kind) {
        case In::kGood: write_file(path, glibc ? "ab\n" : "\xc1\xc2\x25"); break;
        case In::kMissing: break;
        case In::kIllegalFirst: write_file(path, glibc ? "\xff" : "\x41"); break;
        case In::kCutAfterText: write_file(path, glibc ? "a\xe4" : "\xc1\x0e\x4a"); break;
    }
    return path;
}

TEST(CliSafety, FailuresLeaveAnUntouchedOutputAsGlibcIconvDoes) {
    struct Case {
        const char* name;
        std::vector<In> inputs;
        bool kept;        // the old output is still there
        std::string out;  // otherwise iconv935's output
    } cases[] = {
        {"only input missing", {In::kMissing}, true, ""},
        {"missing, then good", {In::kMissing, In::kGood}, false, "AB\n"},
        {"good, then missing", {In::kGood, In::kMissing}, false, "AB\n"},
        {"first character illegal", {In::kIllegalFirst}, true, ""},
        {"missing, then illegal", {In::kMissing, In::kIllegalFirst}, true, ""},
        {"text, then a cut character", {In::kCutAfterText}, false, "A"},
        {"good, then illegal", {In::kGood, In::kIllegalFirst}, false, "AB\n"},
    };
    const bool have_glibc = ::access(kGlibcIconv, X_OK) == 0;
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> ours{kTool, "-o", dir.file("out")};
        std::vector<std::string> theirs{kGlibcIconv, "-f", "UTF-8",         "-t",
                                        "ASCII",     "-o", dir.file("gout")};
        int n = 0;
        for (In kind : c.inputs) {
            ours.push_back(make_input(dir, kind, false, n));
            theirs.push_back(make_input(dir, kind, true, n++));
        }
        write_file(dir.file("out"), kOld);
        ProcResult r = cli_support::run(ours);
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
        EXPECT_EQ(read_file(dir.file("out")), c.kept ? kOld : c.out) << c.name;
        if (have_glibc) {
            write_file(dir.file("gout"), kOld);
            cli_support::run(theirs);
            EXPECT_EQ(read_file(dir.file("gout")) == kOld, c.kept) << c.name << " (glibc iconv)";
        }
    }
    if (!have_glibc) GTEST_SKIP() << "no " << kGlibcIconv << " to compare with";
}

TEST(CliSafety, SuccessfulRunsReplaceTheOutputEvenWhenEmpty) {
    // glibc's iconv leaves the old file when the input is empty; a converted
    // empty text is an empty file.
    TempDir dir;
    write_file(dir.file("empty"), "");
    write_file(dir.file("out"), kOld);
    ProcResult r = cli_support::run({kTool, "-o", dir.file("out"), dir.file("empty")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out")), "");
    // Omitted input that leaves nothing is a success too.
    write_file(dir.file("bad"), "\x41");
    write_file(dir.file("out"), kOld);
    r = cli_support::run({kTool, "-c", "-s", "-o", dir.file("out"), dir.file("bad")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out")), "");
}

TEST(CliSafety, UnwritableOutputsAndClosedPipes) {
    TempDir dir;
    write_file(dir.file("good"), "\xc1\xc2");
    struct Case {
        const char* name;
        std::string output;
        std::string says;
    } cases[] = {
        {"directory that cannot hold files", "/proc/iconv935-out",
         "iconv935: cannot open output file '/proc/iconv935-out': No such file or directory\n"},
        {"full device", "/dev/full",
         "iconv935: cannot write to '/dev/full': No space left on device\n"},
    };
    for (const auto& c : cases) {
        ProcResult r = cli_support::run({kTool, "-o", c.output, dir.file("good")});
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.err, c.says) << c.name;
    }
    if (::geteuid() != 0) {  // the superuser writes into any directory
        std::filesystem::create_directory(dir.file("ro"));
        ::chmod(dir.file("ro").c_str(), 0555);
        ProcResult r = cli_support::run({kTool, "-o", dir.file("ro/out"), dir.file("good")});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "iconv935: cannot open output file '" + dir.file("ro/out") +
                             "': Permission denied\n");
    }

    // A reader that goes away ends the tool by SIGPIPE, as it ends glibc's
    // iconv: nothing more is written and no message is printed.
    std::string big;
    while (big.size() < (1u << 20)) big += "\xc1\xc2\x25";
    write_file(dir.file("big"), big);
    write_file(dir.file("gbig"), std::string(1u << 20, 'a'));
    auto status_of = [&](const std::string& cmd) {
        ProcResult r = cli_support::run(
            {"/bin/bash", "-c", cmd + " | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"});
        return r.out;
    };
    EXPECT_EQ(status_of(kTool + " " + dir.file("big")), "141\n");
    if (::access(kGlibcIconv, X_OK) == 0) {
        EXPECT_EQ(status_of(std::string(kGlibcIconv) + " -f UTF-8 -t ASCII " + dir.file("gbig")),
                  "141\n");
    }
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

TEST(CliSafety, InPlaceThroughSymbolicLinksWritesTheTarget) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("data"));
    std::filesystem::create_directory(dir.file("links"));
    const std::string target = dir.file("data/text");
    const std::string link = dir.file("links/text");
    std::filesystem::create_symlink("../data/text", link);
    write_file(target, "\xc1\x0e\x4a\xd2\x0f\x25");
    ::chmod(target.c_str(), 0604);
    const bool root = ::geteuid() == 0;
    if (root) { ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0); }

    ProcResult r = cli_support::run({kTool, "-o", link, link});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(std::filesystem::read_symlink(link), "../data/text");
    EXPECT_EQ(read_file(target), "A\xe4\xbb\x8e\n");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    // No temporary file is left in either directory.
    EXPECT_EQ(names_in(dir.file("data")), std::vector<std::string>{"text"});
    EXPECT_EQ(names_in(dir.file("links")), std::vector<std::string>{"text"});

    // Input named by the target, output by the link (and the other way).
    write_file(target, "\xc2");
    r = cli_support::run({kTool, "-o", link, target});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), "B");

    // A failed run leaves the target and the link alone.
    write_file(target, "\xc1\x41");
    r = cli_support::run({kTool, "-o", target, link});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(target), "\xc1\x41");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// An output that is also an input read through standard input is written
// through a temporary file and replaces it only on success, as for a named
// input: it is never emptied while it is still being read.
TEST(CliSafety, OutputThatIsStandardInputIsReplacedOnlyOnSuccess) {
    const std::string text = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.cp935");
    const std::string utf8 = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.utf8");
    ASSERT_GT(text.size(), 3u * 65536) << "several pieces are read";
    const std::string bad = text + "\x0e\xff\xff\x0f";
    const struct {
        const char* name;
        std::string e;        // the file read as standard input and written
        std::string options;  // before the inputs
        std::string inputs;   // "-" for standard input; "o" for the other file
        int exit_code;
        std::string after;  // e after the run
    } cases[] = {
        {"no input named", text, "", "", 0, utf8},
        {"standard input named", text, "", "-", 0, utf8},
        {"with -j", text, "-j 8", "", 0, utf8},
        {"another file first", text, "", "o -", 0, "B" + utf8},
        {"illegal input", bad, "", "", 1, bad},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string e = dir.file("e");
        write_file(e, c.e);
        write_file(dir.file("o"), "\xc2");
        std::string inputs = c.inputs;
        if (inputs.rfind("o", 0) == 0) inputs.replace(0, 1, "'" + dir.file("o") + "'");
        ProcResult r = cli_support::run(
            {"/bin/sh", "-c",
             "'" + kTool + "' " + c.options + " -o '" + e + "' " + inputs + " < '" + e + "'"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
        const std::string got = read_file(e);
        EXPECT_EQ(got.size(), c.after.size()) << c.name;
        EXPECT_TRUE(got == c.after) << c.name << ": the file differs";
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"e", "o"}))
            << c.name << ": no temporary file is left";
    }
    // A device that is both stays a device: nothing is written beside it.
    ProcResult r = cli_support::run({"/bin/sh", "-c", kTool + " -o /dev/null < /dev/null"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Runs the tool on a pipe with `sig` ignored (as nohup leaves SIGHUP) or at
// its default, sends it sig once the tool has started converting, then
// gives it its input. Returns the wait status.
int run_signalled(const std::vector<std::string>& args, int sig, bool ignored,
                  const std::string& input) {
    ::signal(SIGPIPE, SIG_IGN);  // the input may come after the tool ended
    int in[2], err[2];
    if (::pipe(in) != 0 || ::pipe(err) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        struct sigaction sa = {};
        sa.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(err[1], 2);
        ::close(in[0]), ::close(in[1]), ::close(err[0]), ::close(err[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    // --verbose names the input once the signal handlers are in place and
    // the input is being read.
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && ::read(err[0], &c, 1) == 1) said += c;
    ::kill(pid, sig);
    ::usleep(20000);  // the signal is taken before the input comes
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {}
    ::close(in[1]);
    while (::read(err[0], &c, 1) == 1) {}
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

// A signal the caller ignores (nohup iconv935 ...) stays ignored: the run
// goes on to its end. One at its default action ends the run, and the output
// file is not left behind.
TEST(CliSafety, SignalsTheCallerIgnoresStayIgnored) {
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        for (bool ignored : {true, false}) {
            TempDir dir;
            const std::string what =
                std::string(strsignal(sig)) + (ignored ? ", ignored" : ", default");
            const int status = run_signalled({kTool, "--verbose", "-o", dir.file("out")}, sig,
                                             ignored, "\xc1\xc2");
            if (ignored) {
                ASSERT_TRUE(WIFEXITED(status)) << what << ": ended by signal " << WTERMSIG(status);
                EXPECT_EQ(WEXITSTATUS(status), 0) << what;
                EXPECT_EQ(read_file(dir.file("out")), "AB") << what;
            } else {
                ASSERT_TRUE(WIFSIGNALED(status)) << what;
                EXPECT_EQ(WTERMSIG(status), sig) << what;
                EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << what;
            }
        }
    }
}

}  // namespace

