// Where iconv935 writes converted text.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace iconv935 {

// Standard output, or a file opened on the first write, so a run that writes
// nothing (no input could be opened, the first character is illegal) leaves
// an existing file as it was. When the file is also an input, the text goes
// to a temporary file beside it (beside the final target when the name is a
// symbolic link), which replaces it only when the whole run succeeded.
class Output {
  public:
    // Standard output.
    Output();
    // The file at path; in_place: it is one of the inputs.
    Output(std::string path, bool in_place);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writes all of data; false with errno set when it cannot. A file that
    // cannot be opened is reported here (open_failed() then holds).
    bool write(const char* data, size_t len);
    // The file descriptor, the file opened now if it is not yet (for writers
    // that place blocks at their offsets); -1 with errno set when it cannot
    // be opened (reported, as by write).
    int fd();
    // Ends the output: a file that was never opened is created (or emptied)
    // only on success; a temporary file replaces its target only on success
    // and is removed otherwise. Reports failures; false if any.
    bool close(bool success);

    const std::string& name() const { return name_; }
    bool open_failed() const { return open_failed_; }

  private:
    bool open();

    int fd_ = -1;
    bool is_stdout_ = false;
    bool in_place_ = false;
    bool open_failed_ = false;
    bool closed_ = false;
    std::string name_;
    std::string path_;
    std::string target_;  // in place: the file the temporary one replaces
    std::string temp_;
};

// The file --report=FILE writes, created only when its first line is written
// or the run ends (so a run that stops before leaves no empty report).
class ReportFile {
  public:
    explicit ReportFile(std::string path) : path_(std::move(path)) {}
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Whether the file can be created or written (checked before the run,
    // so that a report that cannot be written stops it before it starts);
    // reports why not.
    bool can_open() const;
    // The stream to write a line to, the file opened now if it is not yet;
    // nullptr when it cannot be opened (reported once).
    FILE* get();
    // Creates the file if no line was written, and closes it; reports
    // failures; false if any (also when it could not be opened).
    bool close();

  private:
    std::string path_;
    FILE* file_ = nullptr;
    std::vector<char> buffer_;  // the stream's buffer, large: many short lines
    bool failed_ = false;
    bool closed_ = false;
};

// Removes an unfinished temporary output when SIGINT, SIGTERM or SIGHUP ends
// the process. Those of them that the process inherited as ignored stay
// ignored.
void remove_temporary_on_signals();

}  // namespace iconv935
