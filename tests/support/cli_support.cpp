/*
 * Runs a program as a child process and collects its output, exit status or signal, and builds the
 * tool checks on top of that. The tool helpers put the tool's path in front of the arguments and
 * end in the same process runner, while the table driver writes each input to a scratch file and
 * compares every run with its expected result. The one-call conversion starts no process: it loads
 * a module through the host library and gives a result to compare with. Setup failures throw,
 * whereas a child that cannot start shows up as an exit status.
 */
#include "cli_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "icvhost/host.h"

namespace cli_support {

namespace {

// Reads the current flags first, so that adding O_NONBLOCK does not clear the others.
void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// One poll loop serves input and both outputs together. Writing all the input first could
// deadlock: the child would block on a full output pipe while the parent blocks on a full input
// pipe.
ProcResult run(const std::vector<std::string>& argv, const ProcOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);  // the child may exit before reading its input
    // O_CLOEXEC closes the original descriptors at exec, while the dup2 copies on 0, 1 and 2 stay
    // open. Otherwise the child would hold the write end of its own input and never see end of
    // file.
    int in_pipe[2], out_pipe[2], err_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int err_read = -1, err_child = -1;
    // The parent reads the master side and the child writes to the slave side. O_NOCTTY keeps the
    // terminal from becoming the controlling terminal of the calling process.
    if (options.stderr_tty) {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
        err_read = master;
        err_child = slave;
    } else {
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        err_read = err_pipe[0];
        err_child = err_pipe[1];
    }
    // The pointers borrow from argv, and execv needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in_pipe[0], 0);
        ::dup2(options.stderr_tty && options.stdout_tty ? err_child : out_pipe[1], 1);
        ::dup2(err_child, 2);
        // A failed chdir gives status 126 and a failed exec 127. _exit skips the exit handlers and
        // stdio buffers copied from the parent.
        if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_child);

    ProcResult r;
    int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_read;
    size_t in_pos = 0;
    // With no input the pipe is closed at once, so the child reads end of file straight away.
    if (options.stdin_data.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        // POLLOUT promises only some room, so a blocking write of a large remainder could still
        // stall the loop.
        set_nonblock(in_fd);
    }
    char buf[65536];
    // Runs until both outputs have ended; input still unsent does not keep it going.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in_fd >= 0) {
            idx_in = n;
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        if (out_fd >= 0) {
            idx_out = n;
            fds[n++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            idx_err = n;
            fds[n++] = {err_fd, POLLIN, 0};
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event counts, including the error raised when the child closes its input. The write
        // then fails with EPIPE, SIGPIPE being ignored, and the rest of the input is dropped.
        if (idx_in >= 0 && fds[idx_in].revents != 0) {
            ssize_t w = ::write(in_fd, options.stdin_data.data() + in_pos,
                                options.stdin_data.size() - in_pos);
            if (w > 0) in_pos += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN) || in_pos == options.stdin_data.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        // Takes at most one buffer per round, so 100000 bytes need at least two reads. A hangup
        // also leads here, and the descriptor is closed only once read finds nothing more.
        auto drain = [&](int idx, int& fd, std::string& into) {
            if (idx < 0 || fds[idx].revents == 0) return;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {  // EIO: the terminal's last user left
                ::close(fd);
                fd = -1;
            }
        };
        drain(idx_out, out_fd, r.out);
        drain(idx_err, err_fd, r.err);
    }
    if (in_fd >= 0) ::close(in_fd);
    int status = 0;
    // A signal can interrupt the wait, so it is retried on EINTR.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
    std::string tmpl = (std::filesystem::path(parent) / "cp935-cli-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so path_ is taken from tmpl only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A negative flags value opens the converter without a behaviour word, while 0 is passed on as a
// word.
LibraryOutput library_convert(const std::string& module_path, const std::string& input, int flags) {
    auto module = icvhost::Module::load(module_path);
    auto conv =
        icvhost::Converter::open(module, flags < 0 ? std::nullopt : std::optional<int>(flags));
    // Room for the largest expansion of any behaviour ("IL--XX" per byte).
    std::string out(input.size() * 8 + 64, '\0');
    const char* in = input.data();
    size_t inleft = input.size();
    char* o = out.data();
    size_t oleft = out.size();
    LibraryOutput r;
    icvhost::Result res = conv.convert(in, inleft, o, oleft);
    r.err = res.err;
    r.consumed = res.consumed;
    // The flush continues at o, behind the converted bytes, and runs even after a failed
    // conversion. Its own result is not recorded; err and consumed describe the conversion alone.
    // With 10 input bytes the buffer has 144, and resize cuts off what is left unused.
    conv.flush(o, oleft);
    out.resize(out.size() - oleft);
    r.out = std::move(out);
    return r;
}

ProcResult tool(std::vector<std::string> args, const ProcOptions& options) {
    args.insert(args.begin(), CP935_CLI_PATH);
    return run(args, options);
}

// options is a copy, so setting stdin_data replaces any input it carried without touching the
// caller's.
ProcResult tool(std::vector<std::string> args, const std::string& input, ProcOptions options) {
    options.stdin_data = input;
    return tool(std::move(args), options);
}

ProcResult tool_stdin(std::vector<std::string> args, const std::string& input) {
    return tool(std::move(args), input);
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// One scratch file is rewritten for each case and shared by its sources. Arguments go in the order
// lead, source, case, then the file path for a "-j" source.
void expect_tool_cases(const std::vector<std::string>& lead, const std::vector<ToolCase>& cases,
                       const std::vector<std::string>& sources) {
    TempDir dir;
    const std::string file = dir.file("in");
    auto named = [](std::string err, const std::string& name) {
        for (size_t at; (at = err.find("NAME")) != std::string::npos;) err.replace(at, 4, name);
        return err;
    };
    for (const ToolCase& c : cases) {
        write_file(file, c.in);
        const std::string what = test_core::hex(c.in) + " " + (c.args.empty() ? "" : c.args[0]);
        for (const std::string& source : sources) {
            std::vector<std::string> args = lead;
            args.push_back(source);
            args.insert(args.end(), c.args.begin(), c.args.end());
            const bool from_file = source.rfind("-j", 0) == 0;
            if (from_file) args.push_back(file);
            ProcResult r = from_file ? tool(args) : tool_stdin(args, c.in);
            EXPECT_EQ(r.exit_code, c.exit_code) << what << " " << source;
            // Compared as hex so that a mismatch in unprintable bytes stays readable.
            EXPECT_EQ(test_core::hex(r.out), test_core::hex(c.out)) << what << " " << source;
            EXPECT_EQ(r.err, named(c.err, from_file ? file : "(standard input)"))
                << what << " " << source;
        }
    }
}

}  // namespace cli_support
