// iconv935: a regular file converted in blocks on several threads.
#include "blocks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "icvhost/split.h"

namespace {

// The bytes of the illegal character at data[offset] as a one-thread stream
// names them: a converter is started in the shift state there (the last
// shift byte before it tells which, for a code page 935 source) and fed from
// there until it stops.
std::string illegal_bytes(const std::shared_ptr<const icvhost::Module>& module,
                          std::optional<int> behavior, const char* data, size_t size,
                          size_t offset) {
    constexpr size_t kWindow = 64;
    std::string piece;
    if (module->name().rfind(std::string(icvhost::kCanonicalSource) + "%", 0) == 0) {
        for (size_t k = offset; k-- > 0;) {
            if (data[k] == 0x0E || data[k] == 0x0F) {
                if (data[k] == 0x0E) piece = "\x0e";
                break;
            }
        }
    }
    piece.append(data + offset, size - offset < kWindow ? size - offset : kWindow);
    try {
        icvhost::Converter conv = icvhost::Converter::open(module, behavior);
        icvhost::StreamConverter s(conv, [](const char*, size_t) { return true; });
        if (s.feed(piece.data(), piece.size()) == icvhost::StreamStatus::kIllegal)
            return s.error().bytes;
    } catch (const icvhost::Error&) {}
    return {};
}

}  // namespace

std::optional<icvhost::StreamError> convert_file_in_blocks(
    const std::shared_ptr<const icvhost::Module>& module, std::optional<int> behavior, int fd,
    unsigned jobs, const std::string& newline_bytes, int out_fd,
    const std::function<bool(const char*, size_t)>& sink) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const size_t size = static_cast<size_t>(st.st_size);
    const char* data = "";
    void* map = nullptr;
    if (size > 0) {
        map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return std::nullopt;  // streamed instead
        ::madvise(map, size, MADV_WILLNEED);
        data = static_cast<const char*>(map);
    }
    struct Unmap {
        void* p;
        size_t n;
        ~Unmap() {
            if (p) ::munmap(p, n);
        }
    } unmap{map, size};

    icvhost::SplitOptions options;
    options.threads = jobs;
    options.behavior = behavior;
    // An output file is written by the threads, each block at its place.
    struct stat ost;
    const int flags = ::fcntl(out_fd, F_GETFL);
    const off_t base = ::lseek(out_fd, 0, SEEK_CUR);
    const bool positional = ::fstat(out_fd, &ost) == 0 && S_ISREG(ost.st_mode) && flags != -1 &&
                            !(flags & O_APPEND) && base != -1;
    if (positional)
        options.write_at = [out_fd, base](const char* d, size_t n, uint64_t at) {
            off_t pos = base + static_cast<off_t>(at);
            while (n > 0) {
                const ssize_t w = ::pwrite(out_fd, d, n, pos);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                d += w;
                n -= static_cast<size_t>(w);
                pos += w;
            }
            return true;
        };
    const icvhost::SplitResult r = icvhost::split_convert(module, data, size, sink, options);
    if (positional) ::lseek(out_fd, base + static_cast<off_t>(r.written), SEEK_SET);

    // Reported as the stream reports it: the offset of the character itself
    // (past shift bytes in front of it) and its line.
    icvhost::StreamError e;
    switch (r.status) {
        case icvhost::SplitStatus::kOk: return e;
        case icvhost::SplitStatus::kSinkError:
            e.status = icvhost::StreamStatus::kWriteError;
            e.err = r.err;
            return e;
        case icvhost::SplitStatus::kOpenError:
            e.status = icvhost::StreamStatus::kConverterError;
            e.err = r.err;
            return e;
        case icvhost::SplitStatus::kError: break;
    }
    e.err = r.err;
    e.status = r.err == EILSEQ   ? icvhost::StreamStatus::kIllegal
               : r.err == EINVAL ? icvhost::StreamStatus::kIncomplete
                                 : icvhost::StreamStatus::kConverterError;
    size_t i = r.offset;
    while (i < size && (data[i] == 0x0E || data[i] == 0x0F)) ++i;
    e.offset = i < size ? i : r.offset;
    if (e.status == icvhost::StreamStatus::kIncomplete)
        e.bytes.assign(data + e.offset, size - e.offset);
    else if (e.status == icvhost::StreamStatus::kIllegal)
        e.bytes = illegal_bytes(module, behavior, data, size, e.offset);
    bool newline[256] = {};
    for (unsigned char c : newline_bytes) newline[c] = true;
    e.line = 1;
    for (size_t k = 0; k < r.offset; ++k) e.line += newline[static_cast<unsigned char>(data[k])];
    return e;
}
