// iconv935: a regular file converted in blocks on several threads.
#include "blocks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ebcdic_bytes.h"
#include "icvhost/drive.h"
#include "icvhost/split.h"

#if defined(__SANITIZE_THREAD__)
#define CP935_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CP935_THREAD_SANITIZER 1
#endif
#endif
#ifndef CP935_THREAD_SANITIZER
#define CP935_THREAD_SANITIZER 0
#endif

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
    if (module->direction() == icvhost::Direction::kDecode) {
        for (size_t k = offset; k-- > 0;) {
            const auto b = static_cast<unsigned char>(data[k]);
            if (b == ebcdic::SO || b == ebcdic::SI) {
                if (b == ebcdic::SO) piece.assign(1, static_cast<char>(ebcdic::SO));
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

// The most output a conversion of size input bytes can give, for the room
// of the mapped output (icvhost::max_output), with room to spare.
size_t output_bound(const icvhost::Module& module, std::optional<int> behavior, size_t size) {
    // (A module of another pairing: as if every byte were written in a hex form.)
    const std::optional<icvhost::Direction> direction = module.direction();
    const int bits = direction ? behavior.value_or(0) : icvhost::kIllegalHex;
    return icvhost::max_output(direction.value_or(icvhost::Direction::kDecode), size, bits) + 4096;
}

// A test build of the tool (ICONV935_TEST_KILL_AT_SECOND_WRITE) is killed
// as it starts its second block write, as a run cut short; the writes are
// taken one at a time there, so exactly one has been made. The tool itself
// has no such hook.
#ifdef ICONV935_TEST_KILL_AT_SECOND_WRITE
std::mutex g_test_write_mutex;
unsigned g_test_writes = 0;
#define TEST_HOOK_BEFORE_WRITE()                               \
    std::lock_guard<std::mutex> test_lock(g_test_write_mutex); \
    if (g_test_writes++ == 1) std::raise(SIGKILL)
#else
#define TEST_HOOK_BEFORE_WRITE() (void)0
#endif

bool pwrite_all(int fd, const char* d, size_t n, off_t pos) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, d, n, pos);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        d += w;
        n -= static_cast<size_t>(w);
        pos += w;
    }
    return true;
}

// A copy into a shared mapping of a file that stops, instead of killing the
// process, when a page cannot be had (a full file system raises SIGBUS in
// the copy). The pages are faulted in by the copy itself: faulting them in
// first with MADV_POPULATE_WRITE took eight threads from 4.1 GB/s to 2.9 GB/s
// on tmpfs, as each page was then written twice.
class GuardedCopy {
  public:
    // The handler is in place from install() to the guard's end (one guard
    // at a time); false when it cannot be.
    GuardedCopy() = default;
    bool install() {
        if (installed_) return true;
        struct sigaction sa = {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // SIGBUS stays unblocked after the jump
        sigemptyset(&sa.sa_mask);
        installed_ = ::sigaction(SIGBUS, &sa, &old_) == 0;
        return installed_;
    }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;
    ~GuardedCopy() {
        if (installed_) ::sigaction(SIGBUS, &old_, nullptr);
    }
    // false when the copy hit a page that cannot be backed; what it wrote
    // before that stays.
    static bool copy(char* to, const char* from, size_t n) {
#if CP935_THREAD_SANITIZER
        // ThreadSanitizer's memcpy takes the fault as its own and ends the
        // process: its builds fault the pages in first, where a page that
        // cannot be had is an error rather than a signal.
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const uintptr_t lo = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
        if (::madvise(reinterpret_cast<void*>(lo), reinterpret_cast<uintptr_t>(to) + n - lo,
                      MADV_POPULATE_WRITE) != 0)
            return false;
#endif
        sigjmp_buf jump;
        if (sigsetjmp(jump, 0) != 0) {
            t_jump = nullptr;
            return false;
        }
        // The fences keep the compiler from dropping or moving the stores
        // around the copy: the handler reads them.
        t_jump = &jump;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(to, from, n);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_jump = nullptr;
        return true;
    }

  private:
    static void on_sigbus(int sig, siginfo_t*, void*) {
        if (sigjmp_buf* j = t_jump) siglongjmp(*j, 1);
        // Not in a guarded copy: the default action, as without the handler.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    static thread_local sigjmp_buf* t_jump;
    struct sigaction old_ = {};
    bool installed_ = false;
};
thread_local sigjmp_buf* GuardedCopy::t_jump = nullptr;

// The output file mapped shared over [base, base + room), so that the threads
// copy their blocks into its pages at the same time (writes to the file
// would each take its lock in the kernel). The mapping may reach past the
// file's end; the file is lengthened only to the end of each block as it is
// written (before its pages are touched), never to the whole room at once,
// so a run cut short (killed) leaves a file that ends where its writes
// reached, not one of the reserved length padded with zeros. What lies
// beyond the end of a longer file stays as it was. The front of the mapping,
// once written without gaps, is unmapped on the way by the thread that
// closes a gap, so that one thread does not tear down the whole mapping at
// the end.
class MappedOutput {
  public:
    MappedOutput() = default;
    MappedOutput(const MappedOutput&) = delete;
    MappedOutput& operator=(const MappedOutput&) = delete;
    ~MappedOutput() { unmap(); }

    void open(int out_fd, const struct stat& ost, off_t base, size_t room) {
        if (!guard_.install()) return;
        // The output may be open for writing only; a mapping needs it readable
        // too, so the same file is opened again (and kept only if it is).
        const std::string self = "/proc/self/fd/" + std::to_string(out_fd);
        fd_ = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0) return;
        if (::fstat(fd_, &st) != 0 || st.st_dev != ost.st_dev || st.st_ino != ost.st_ino) {
            drop();
            return;
        }
        old_size_ = st.st_size;
        const long page = ::sysconf(_SC_PAGESIZE);
        start_ = base - base % page;
        unmapped_ = start_;
        unmap_step_ = std::clamp<off_t>(static_cast<off_t>(room / 32), 256 << 10, 32 << 20);
        base_ = mark_ = base;
        page_ = page;
        len_ = static_cast<size_t>(base - start_) + room;
        length_ = old_size_;
        void* m = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, start_);
        if (m == MAP_FAILED) {
            drop();
            return;
        }
        map_ = static_cast<char*>(m);
    }

    bool active() const { return map_ != nullptr; }

    // Copies n bytes to file position pos; false when that is not inside the
    // mapping or its pages cannot be had (a full disk: what was copied before
    // stays), where pwrite then writes or reports the error.
    bool write(const char* d, size_t n, off_t pos) {
        if (!map_ || pos < base_ || static_cast<size_t>(pos - start_) + n > len_) return false;
        char* to = map_ + (pos - start_);
        if (!reach(pos + static_cast<off_t>(n))) return false;
        if (!GuardedCopy::copy(to, d, n)) return false;
        record(pos, n);
        return true;
    }

    // Writes with pwrite what write could not place (past the mapping, or a
    // page that could not be had), or everything when nothing is mapped.
    // While mapped, the file's length is kept with it, so that a block
    // copied later lengthens the file without cutting what pwrite wrote
    // past the end it knew.
    bool pwrite(int fd, const char* d, size_t n, off_t pos) {
        if (!map_) {
            if (!pwrite_all(fd, d, n, pos)) return false;
            record(pos, n);
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(length_mutex_);
            if (!pwrite_all(fd, d, n, pos)) return false;
            const off_t end = pos + static_cast<off_t>(n);
            if (end > length_.load(std::memory_order_relaxed))
                length_.store(end, std::memory_order_release);
        }
        record(pos, n);
        return true;
    }

    // Output from file position base on is counted as it is written, mapped
    // or not (see contiguous_end).
    void track(off_t base) {
        base_ = mark_ = base;
        tracking_ = true;
    }

    // Counts [pos, pos + n) as written (by write, or by pwrite instead).
    void record(off_t pos, size_t n) {
        if (!tracking_) return;
        off_t from = 0, cut = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_[pos] = pos + static_cast<off_t>(n);
            for (auto it = done_.begin(); it != done_.end() && it->first == mark_;)
                mark_ = it->second, it = done_.erase(it);
            // Whole pages written to the end, within the mapping.
            const off_t whole =
                std::min<off_t>(mark_ - mark_ % page_, start_ + static_cast<off_t>(len_));
            if (map_ && whole - unmapped_ >= unmap_step_) {
                from = unmapped_;
                cut = unmapped_ = whole;
            }
        }
        if (cut) ::munmap(map_ + (from - start_), static_cast<size_t>(cut - from));
    }

    // The end of what has been written without gaps from the start: where
    // the file must end when a write failed, since the blocks are copied in
    // any order and a failed one may have left a gap that reads as zeros.
    off_t contiguous_end() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mark_;
    }

    // Unmaps and gives the file its length (end, or the old length when that
    // was more); false (errno set) when that fails.
    bool close(off_t end) {
        if (!map_) return true;
        unmap();
        const bool ok = ::ftruncate(fd_, std::max(end, old_size_)) == 0;
        const int err = errno;
        drop();
        errno = err;
        return ok;
    }

  private:
    // The file made at least end bytes long; false when it cannot be.
    bool reach(off_t end) {
        if (end <= length_.load(std::memory_order_acquire)) return true;
        std::lock_guard<std::mutex> lock(length_mutex_);
        if (end <= length_.load(std::memory_order_relaxed)) return true;
        if (::ftruncate(fd_, end) != 0) return false;
        length_.store(end, std::memory_order_release);
        return true;
    }
    void unmap() {
        const size_t gone = static_cast<size_t>(unmapped_ - start_);
        if (map_ && gone < len_) ::munmap(map_ + gone, len_ - gone);
        map_ = nullptr;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    GuardedCopy guard_;
    int fd_ = -1;
    char* map_ = nullptr;
    size_t len_ = 0;
    off_t start_ = 0, base_ = 0, old_size_ = 0, page_ = 4096;
    off_t unmap_step_ = 0;  // unmapped at least this much at a time
    std::mutex length_mutex_;
    std::atomic<off_t> length_{0};  // the file's length (it only grows while mapped)
    std::mutex mutex_;
    std::map<off_t, off_t> done_;  // pieces written past a gap: start -> end
    bool tracking_ = false;
    off_t mark_ = 0;      // [base_, mark_) is written
    off_t unmapped_ = 0;  // [start_, unmapped_) is no longer mapped
};

}  // namespace

std::optional<icvhost::StreamError> convert_file_in_blocks(
    const std::shared_ptr<const icvhost::Module>& module, std::optional<int> behavior, int fd,
    unsigned jobs, const std::string& newline_bytes, const std::function<int()>& open_output,
    const std::function<bool(const char*, size_t)>& sink, uint64_t& restream_skip,
    const std::function<void(uint64_t)>& progress, BlockPlaces* places) {
    restream_skip = 0;
    struct stat st;
    // A size of 0 says nothing of what a read gives (files under /proc):
    // such a file is streamed.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::nullopt;  // streamed instead
    ::madvise(map, size, MADV_WILLNEED);
    const char* data = static_cast<const char*>(map);
    struct Unmap {
        void* p;
        size_t n;
        ~Unmap() {
            if (p) ::munmap(p, n);
        }
    } unmap{map, size};

    // A byte-order mark at the start of UTF-8 text is a signature, not text.
    const bool utf8_source = module->direction() == icvhost::Direction::kEncode;
    const size_t skip = utf8_source && size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;

    icvhost::SplitOptions options;
    options.threads = jobs;
    options.behavior = behavior;
    options.stop_non_identical = places != nullptr && places->stop_non_identical;
    // The input's pages are dropped as the blocks are done with, by the
    // checking thread while the others convert: unmapping them all at the
    // end took a fifth of an 8-thread run, on one thread. The mapping is
    // private and never written, so a page read again (the error report
    // reads before its offset) is read from the file again.
    // They go 16 MiB at a time: each call stops every thread of the process
    // to flush its TLB.
    size_t dropped = 0;  // [0, dropped) of the input handed to madvise
    {
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        options.input_done = [data, page, &dropped, &progress](size_t, size_t end) {
            if (progress) progress(end);
            if (end - dropped < (16u << 20)) return;
            const uintptr_t lo =
                (reinterpret_cast<uintptr_t>(data + dropped) + page - 1) & ~(page - 1);
            const uintptr_t hi = reinterpret_cast<uintptr_t>(data + end) & ~(page - 1);
            if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
            dropped = end;
        };
    }
    // The output is opened only when the first byte of it is ready, as the
    // one-thread stream opens it: a run that writes nothing leaves the file
    // as it was. An output file is then written by the threads, each block at
    // its place: copied into a shared mapping of it when that can be set up,
    // else with pwrite; other outputs get the blocks in order through sink.
    MappedOutput mapped;
    int out_fd = -1;
    off_t base = 0;
    off_t old_size = 0;  // of the output file before
    bool positional = false;
    options.open_output = [&]() -> std::optional<icvhost::SplitOutput> {
        out_fd = open_output();
        if (out_fd < 0) return std::nullopt;
        struct stat ost;
        const int flags = ::fcntl(out_fd, F_GETFL);
        base = ::lseek(out_fd, 0, SEEK_CUR);
        positional = ::fstat(out_fd, &ost) == 0 && S_ISREG(ost.st_mode) && flags != -1 &&
                     !(flags & O_APPEND) && base != -1;
        icvhost::SplitOutput o;
        if (!positional) return o;
        old_size = ost.st_size;
        mapped.track(base);
        // Only a file in memory (tmpfs) is mapped, and only for 4 threads or
        // more: there a write() spends its time adding pages one by one under
        // the file's lock, which faults from several threads share out (with
        // fewer threads the faults cost the conversion more than the one
        // writer). On a disk file system write() adds large pages and is
        // faster than faults page by page (measured with ext4).
        const unsigned threads = jobs ? jobs : std::thread::hardware_concurrency();
        struct statfs ofs;
        if (threads >= 4 && ::fstatfs(out_fd, &ofs) == 0 && ofs.f_type == TMPFS_MAGIC)
            mapped.open(out_fd, ost, base, output_bound(*module, behavior, size));
        const int to = out_fd;
        const off_t at0 = base;
        o.write_at = [&mapped, to, at0](const char* d, size_t n, uint64_t at) {
            TEST_HOOK_BEFORE_WRITE();
            const off_t pos = at0 + static_cast<off_t>(at);
            return mapped.write(d, n, pos) || mapped.pwrite(to, d, n, pos);
        };
        if (mapped.active()) o.parallel_writes = threads;  // -j 0 too
        return o;
    };
    icvhost::SplitResult r =
        icvhost::split_convert(module, data + skip, size - skip, sink, options);
    r.offset += skip;
    if (positional && r.status == icvhost::SplitStatus::kSinkError) {
        // A write failed (a full file system). The blocks were written in any
        // order, so later ones may hold room that one thread would have
        // filled first: the file is cut back to what was written without a
        // gap from the start, and the caller writes the rest streaming, as
        // one thread does, until it fails where that one would.
        const off_t end = mapped.contiguous_end();
        mapped.close(end);
        struct stat now;
        if (::fstat(out_fd, &now) == 0 && now.st_size > std::max(end, old_size) &&
            ::ftruncate(out_fd, std::max(end, old_size)) != 0) {
            // What cannot be cut stays; the stream writes over it.
        }
        ::lseek(out_fd, end, SEEK_SET);
        restream_skip = static_cast<uint64_t>(end - base);
        return std::nullopt;
    }
    bool newline[256] = {};
    for (unsigned char c : newline_bytes) newline[c] = true;
    auto line_at = [&](size_t offset) {
        uint64_t line = 1;
        for (size_t k = 0; k < offset; ++k) line += newline[static_cast<unsigned char>(data[k])];
        return line;
    };
    // The characters code page 935 lacks, which the module replaced and
    // counted: found again for the warning.
    if (places && places->count_non_identical && r.status == icvhost::SplitStatus::kOk &&
        r.ret > 0) {
        try {
            icvhost::Converter probe = icvhost::Converter::open(module, behavior);
            icvhost::each_non_identical(probe, data + skip, size - skip, [&](size_t at, size_t) {
                if (places->non_identical++ == 0) places->first_offset = skip + at;
                return true;
            });
            if (places->non_identical > 0) places->first_line = line_at(places->first_offset);
        } catch (const icvhost::Error&) {}
    }
    if (positional) {
        const off_t end = base + static_cast<off_t>(r.written);
        if (!mapped.close(end) && r.status == icvhost::SplitStatus::kOk) {
            icvhost::StreamError e;
            e.status = icvhost::StreamStatus::kWriteError;
            e.err = errno;
            return e;
        }
        ::lseek(out_fd, end, SEEK_SET);
    }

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
        case icvhost::SplitStatus::kNonIdentical:
            e.status = icvhost::StreamStatus::kNonIdentical;
            e.err = r.err;
            e.offset = r.offset;
            e.bytes.assign(data + r.offset, r.length);
            e.line = line_at(r.offset);
            return e;
        case icvhost::SplitStatus::kError: break;
    }
    e.err = r.err;
    e.status = r.err == EILSEQ   ? icvhost::StreamStatus::kIllegal
               : r.err == EINVAL ? icvhost::StreamStatus::kIncomplete
                                 : icvhost::StreamStatus::kConverterError;
    size_t i = r.offset;
    while (i < size && (static_cast<unsigned char>(data[i]) == ebcdic::SO ||
                        static_cast<unsigned char>(data[i]) == ebcdic::SI))
        ++i;
    e.offset = i < size ? i : r.offset;
    if (e.status == icvhost::StreamStatus::kIncomplete)
        e.bytes.assign(data + e.offset, size - e.offset);
    else if (e.status == icvhost::StreamStatus::kIllegal)
        e.bytes = illegal_bytes(module, behavior, data, size, e.offset);
    e.line = line_at(r.offset);
    return e;
}
