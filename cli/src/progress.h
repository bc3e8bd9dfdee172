// iconv935's one-line progress display on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace iconv935 {

// Shown only when asked for, when standard error is a terminal (unless the
// converted text goes to that same terminal through standard output: nothing
// is mixed into it on the screen), and only for regular files, whose size is
// known. The line
// gives the file's percentage and bytes, the rate, the time left, and with
// several inputs the total across them; it is redrawn at most four times a
// second.
class Progress {
  public:
    // to_stdout: the converted text goes to standard output; total: the
    // summed size of all regular-file inputs; files: their number.
    Progress(bool asked, bool to_stdout, uint64_t total, unsigned files);
    ~Progress() { end_line(); }

    // A new input: shown when it is a regular file (fd's size known).
    void start(const std::string& name, int fd);
    void update(uint64_t done_in_file, bool final);
    // Ends the line so that messages start on a line of their own.
    void end_line();

  private:
    bool allowed_ = false;
    bool enabled_ = false;  // for the current input
    bool shown_ = false;
    bool open_ = false;
    std::string name_;
    uint64_t file_total_ = 0;
    uint64_t file_done_ = 0;
    uint64_t total_ = 0;
    uint64_t done_before_ = 0;  // bytes of the earlier inputs
    unsigned files_ = 0;
    std::chrono::steady_clock::time_point begin_{};
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace iconv935
