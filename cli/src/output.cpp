// Output files of iconv935 (see output.h).
#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace iconv935 {

namespace {

constexpr const char* kProg = "iconv935";

// The temporary file being written, for the signal handler.
char g_temp_path[PATH_MAX + 64];
// Set once the temporary file exists under its final name, and cleared after that name is renamed
// or unlinked. The handler reads the path only while this is set.
volatile sig_atomic_t g_temp_active = 0;

// Uses unlink, which a signal handler may call, then restores the default action and raises the
// signal again, so that the process ends by the signal itself and its parent sees that in the exit
// status.
void on_signal(int sig) {
    if (g_temp_active) ::unlink(g_temp_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// One write call may take only part of the data. With 10 bytes of which 4 are taken, the next
// round passes data + 4 and length 6.
bool write_fd(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            // Interrupted before anything was written: the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void remove_temporary_on_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller chose to ignore (nohup, a background job of a
        // shell without job control) stays ignored: it ends nothing.
        struct sigaction old;
        // A null new action only queries the current one. sa_handler is meaningful only without
        // SA_SIGINFO, hence the flag test before the comparison.
        if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == SIG_IGN)
            continue;
        std::signal(sig, on_signal);
    }
}

// With fd_ set from the start, open() returns at once, and close() leaves the descriptor open.
Output::Output() : fd_(STDOUT_FILENO), is_stdout_(true), name_("(standard output)") {}

// name_ is declared before path_, so it is copied from path before path is moved away. Swapping
// the declarations would leave name_ with a moved-from string.
Output::Output(std::string path, bool in_place)
    : in_place_(in_place), name_(path), path_(std::move(path)) {}

Output::~Output() {
    // An output dropped without close() counts as failed: its temporary file is removed and the
    // target stays as it was.
    if (!closed_) close(false);
}

bool Output::open() {
    if (fd_ >= 0) return true;
    // A failure is remembered, so later writes fail without a second message or attempt.
    if (open_failed_) {
        errno = EBADF;
        return false;
    }
    if (!in_place_) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            // fprintf may change errno, so it is kept for the message and for the caller.
            int err = errno;
            std::fprintf(stderr, "%s: cannot open output file '%s': %s\n", kProg, path_.c_str(),
                         std::strerror(err));
            open_failed_ = true;
            errno = err;
            return false;
        }
        return true;
    }
    // In place: the temporary file goes beside the file the name finally
    // refers to, so that a symbolic link keeps pointing at the new text.
    char real[PATH_MAX];
    target_ = ::realpath(path_.c_str(), real) != nullptr ? std::string(real) : path_;
    const size_t slash = target_.rfind('/');
    // For "a/b.txt" dir is "a/", base is "b.txt" and the template "a/.b.txt.iconv935-XXXXXX".
    // Staying in the target's directory lets rename() work, which cannot cross file systems.
    const std::string dir = slash == std::string::npos ? "./" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    const std::string tmpl = dir + "." + base + ".iconv935-XXXXXX";
    // Holds when the template does not fit and mkstemp is never called.
    int err = ENAMETOOLONG;
    if (tmpl.size() < sizeof g_temp_path) {
        std::memcpy(g_temp_path, tmpl.c_str(), tmpl.size() + 1);
        // mkstemp replaces the X's inside g_temp_path itself, so the handler has the real name.
        fd_ = ::mkstemp(g_temp_path);
        err = errno;
    }
    if (fd_ < 0) {
        std::fprintf(stderr, "%s: cannot create a temporary file beside '%s': %s\n", kProg,
                     target_.c_str(), std::strerror(err));
        open_failed_ = true;
        errno = err;
        return false;
    }
    g_temp_active = 1;
    temp_ = g_temp_path;
    // Keep the replaced file's permission bits, and its owner and group where
    // the process may give them away (a user who is not the owner cannot).
    struct stat st;
    if (::stat(target_.c_str(), &st) == 0) {
        // Ownership comes before the mode, because changing the owner can clear the set-user-ID
        // and set-group-ID bits. The second attempt passes -1 to leave the owner alone and change
        // only the group.
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0 &&
            ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Neither is allowed: the new file stays the user's.
        }
        ::fchmod(fd_, st.st_mode & 07777);
    }
    return true;
}

int Output::fd() { return open() ? fd_ : -1; }

bool Output::write(const char* data, size_t len) {
    // An empty write must not open the file, since opening truncates it.
    if (len == 0) return true;
    if (!open()) return false;
    return write_fd(fd_, data, len);
}

bool Output::close(bool success) {
    if (closed_) return true;
    closed_ = true;
    if (is_stdout_) return true;
    bool ok = true;
    // Nothing was written but the run succeeded: opening now creates or empties the file, or makes
    // an empty temporary one to replace the target.
    if (success && fd_ < 0 && !open()) ok = false;
    // The ::close call stands before the success test, so the descriptor is released after a
    // failed run too. Its error is reported only for a run that had succeeded until then.
    if (fd_ >= 0 && ::close(fd_) != 0 && success && ok) {
        std::fprintf(stderr, "%s: cannot write to '%s': %s\n", kProg, name_.c_str(),
                     std::strerror(errno));
        ok = false;
    }
    fd_ = -1;
    if (!temp_.empty()) {
        if (success && ok) {
            if (::rename(temp_.c_str(), target_.c_str()) != 0) {
                std::fprintf(stderr, "%s: cannot replace '%s': %s\n", kProg, target_.c_str(),
                             std::strerror(errno));
                ::unlink(temp_.c_str());
                ok = false;
            }
        } else {
            ::unlink(temp_.c_str());
        }
        // Cleared last: a signal arriving earlier still finds the file to remove, and after the
        // rename the unlink merely finds no such name.
        g_temp_active = 0;
        temp_.clear();
    }
    return ok;
}

ReportFile::~ReportFile() {
    if (file_ != nullptr) std::fclose(file_);
}

bool ReportFile::can_open() const {
    if (::access(path_.c_str(), W_OK) == 0) return true;
    int err = errno;
    if (err == ENOENT) {
        const size_t slash = path_.rfind('/');
        // "r.txt" gives ".", "/r.txt" gives "/", and "a/b/r.txt" gives "a/b". Creating an entry
        // needs both write and search permission on that directory.
        const std::string dir = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path_.substr(0, slash);
        if (::access(dir.c_str(), W_OK | X_OK) == 0) return true;
        err = errno;
    }
    std::fprintf(stderr, "%s: cannot open report file '%s': %s\n", kProg, path_.c_str(),
                 std::strerror(err));
    return false;
}

FILE* ReportFile::get() {
    if (file_ != nullptr || failed_ || closed_) return file_;
    file_ = std::fopen(path_.c_str(), "w");
    // A dirty input gives millions of lines: written in large blocks.
    if (file_ != nullptr) {
        // setvbuf has to come before any output on the stream. The stream uses buffer_ until
        // fclose, so the vector must not be resized or destroyed earlier.
        buffer_.resize(256 * 1024);
        std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    }
    if (file_ == nullptr) {
        failed_ = true;
        std::fprintf(stderr, "%s: cannot open report file '%s': %s\n", kProg, path_.c_str(),
                     std::strerror(errno));
    }
    return file_;
}

bool ReportFile::close() {
    if (closed_) return !failed_;
    get();
    // Set after get(), which would no longer open the file once closed_ holds.
    closed_ = true;
    if (file_ == nullptr) return false;
    // fclose writes out what is still buffered, so a full disk may show only here.
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) {
        failed_ = true;
        std::fprintf(stderr, "%s: cannot write report file '%s': %s\n", kProg, path_.c_str(),
                     std::strerror(errno));
    }
    return ok;
}

}  // namespace iconv935
