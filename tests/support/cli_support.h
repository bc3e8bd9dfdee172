// Helpers for the host and command-line tests: running a program as a
// process, temporary directories and files, and the module's one-call
// conversion through the host library.
#pragma once

#include <string>
#include <vector>

#include "test_core.h"

namespace cli_support {

// The build's tool and modules.
inline const std::string kTool = CP935_CLI_PATH;
inline const std::string kDecodeModulePath = CP935_DECODE_MODULE_PATH;
inline const std::string kEncodeModulePath = CP935_ENCODE_MODULE_PATH;
inline const std::string kModuleDir = CP935_BUILD_MODULE_DIR;

struct ProcResult {
    int exit_code = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended it, or 0
    std::string out;     // standard output
    std::string err;     // standard error (read from a terminal with stderr_tty)
};

struct ProcOptions {
    std::string stdin_data;   // written to the child's standard input (a pipe)
    bool stderr_tty = false;  // standard error is a pseudo-terminal
    bool stdout_tty = false;  // with stderr_tty: standard output is that terminal too
    std::string cwd;          // working directory, or empty for the current one
};

// Runs argv[0] (a path) with the arguments, feeding stdin_data through a
// pipe and capturing standard output and standard error.
ProcResult run(const std::vector<std::string>& argv, const ProcOptions& options = {});

// Runs the build's iconv935 with the arguments; with `input`, fed as its
// standard input.
ProcResult tool(std::vector<std::string> args, const ProcOptions& options = {});
ProcResult tool(std::vector<std::string> args, const std::string& input, ProcOptions options = {});
ProcResult tool_stdin(std::vector<std::string> args, const std::string& input);

bool contains(const std::string& s, const std::string& part);

// One run of the tool over one input and what it must give: the exit
// status, the output and standard error, in which NAME stands for the
// input's name ("(standard input)" or the file's path).
struct ToolCase {
    std::vector<std::string> args;
    std::string in, out, err;
    int exit_code = 0;
};
// The ways one input reaches the tool: standard input read in pieces of
// any size (--buffer-size), and a file converted on one or four threads.
inline const std::vector<std::string> kEverySource = {"--buffer-size=65536", "--buffer-size=1",
                                                      "--buffer-size=2", "-j1", "-j4"};
// Runs every case with the `lead` arguments, the source's and its own, from
// each source (one that starts with "-j" reads the input from a file), and
// checks the exit status, the output and standard error of each run.
void expect_tool_cases(const std::vector<std::string>& lead, const std::vector<ToolCase>& cases,
                       const std::vector<std::string>& sources = kEverySource);

// A directory removed with its contents at destruction.
class TempDir {
  public:
    TempDir();
    explicit TempDir(const std::string& parent);  // a new directory inside parent
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;  // names in the directory, sorted

  private:
    std::string path_;
};

using test_core::read_file;  // for the suites that name it from here
void write_file(const std::string& path, const std::string& data);

// The module's output for the whole input in one _icv_iconv call followed by
// the flush, with the converter opened with `flags` (or _icv_open when
// flags < 0). err is the errno of the conversion call (0 on success).
struct LibraryOutput {
    std::string out;
    int err = 0;
    size_t consumed = 0;
};
LibraryOutput library_convert(const std::string& module_path, const std::string& input,
                              int flags = -1);

}  // namespace cli_support
