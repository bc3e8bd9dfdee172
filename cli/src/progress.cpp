// Progress display (see progress.h).
#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace iconv935 {

namespace {

// Compares the device numbers of the two descriptors. The constructor has already checked that
// standard error is a terminal.
bool stdout_is_the_stderr_terminal() {
    struct stat out, err;
    return ::isatty(STDOUT_FILENO) && ::fstat(STDOUT_FILENO, &out) == 0 &&
           ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

// "1:05" or "2:03:04".
std::string clock_text(double seconds) {
    // 359999 seconds is 99:59:59, the longest time shown. Negative means that no rate is known
    // yet.
    if (seconds < 0 || seconds > 359999) return "--:--";
    // Rounds to the nearest second: 64.6 becomes 65, shown as "1:05".
    auto s = static_cast<unsigned>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%u:%02u", s / 60, s % 60);
    return buf;
}

unsigned percent(uint64_t done, uint64_t total) {
    // Covers an empty file, which would divide by zero, and a file that grew past its recorded
    // size. Otherwise the result rounds down, so 999 of 1000 gives 99.
    if (total == 0 || done >= total) return 100;
    return static_cast<unsigned>(done * 100 / total);
}

}  // namespace

Progress::Progress(bool asked, bool to_stdout, uint64_t total, unsigned files)
    : allowed_(asked && ::isatty(STDERR_FILENO) && !(to_stdout && stdout_is_the_stderr_terminal())),
      total_(total),
      files_(files),
      begin_(std::chrono::steady_clock::now()) {}

void Progress::start(const std::string& name, int fd) {
    end_line();
    // The previous input's count joins the total before it is reset. The clock is not restarted,
    // so the rate is an average over the whole run.
    done_before_ += file_done_;
    file_done_ = 0;
    shown_ = false;
    name_ = name;
    struct stat st;
    enabled_ = allowed_ && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    file_total_ = enabled_ ? static_cast<uint64_t>(st.st_size) : 0;
}

void Progress::update(uint64_t done_in_file, bool final) {
    // Recorded even when nothing is shown, because start() adds it to done_before_.
    file_done_ = done_in_file;
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // The first and the final update of an input are drawn regardless of the interval.
    if (!final && shown_ && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    const double secs = std::chrono::duration<double>(now - begin_).count();
    const uint64_t done_all = done_before_ + done_in_file;
    const double rate = secs > 0 ? done_all / secs : 0;  // bytes per second
    // With 30 MB left at 10 MB/s this gives 3.0, shown as "0:03"; without a rate it gives -1,
    // shown as "--:--".
    auto left = [&](uint64_t total, uint64_t done) {
        return done >= total ? 0.0 : rate > 0 ? (total - done) / rate : -1.0;
    };
    std::fprintf(stderr, "\r%s: %s: %3u%% (%llu of %llu bytes), %.1f MB/s, %s left", "iconv935",
                 name_.c_str(), percent(done_in_file, file_total_),
                 static_cast<unsigned long long>(done_in_file),
                 static_cast<unsigned long long>(file_total_), rate / 1e6,
                 clock_text(left(file_total_, done_in_file)).c_str());
    if (files_ > 1)
        std::fprintf(stderr, "; all %u files: %3u%%, %s left", files_, percent(done_all, total_),
                     clock_text(left(total_, done_all)).c_str());
    std::fputs("\033[K", stderr);  // clear what a longer line left
    std::fflush(stderr);
    open_ = true;
}

void Progress::end_line() {
    // Only an open line gets a newline, so repeated calls add no blank lines.
    if (open_) std::fputc('\n', stderr);
    open_ = false;
}

}  // namespace iconv935
