// icvhost: one big input converted on several threads, with the result of
// one call (see split.h for why the cuts and the check make it exact).
#include "icvhost/split.h"

#include "icvhost/stream.h"

#include "cp935_single_bytes.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace icvhost {

namespace {

constexpr unsigned char kSO = 0x0E;
constexpr unsigned char kSI = 0x0F;

// Bytes of the hex escapes "IL--XX" / "NI--XX" in EBCDIC: I L N - and the
// hex digits. A cut after any other byte leaves no escape half matched.
bool escape_byte(unsigned char b) {
    return b == 0xC9 || b == 0xD3 || b == 0xD5 || b == 0x60 || (b >= 0xF0 && b <= 0xF9) ||
           (b >= 0xC1 && b <= 0xC6) || (b >= 0x81 && b <= 0x86);
}

// The y of a cut after "SI y".
bool sync_byte(unsigned char b) {
    return b >= 0x40 && b <= 0xFE && cp935_single_byte_has_row(b) && !escape_byte(b);
}

// A growable output buffer that is not zero-filled.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(data_); }
    char* data() { return data_; }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = cap_ = 0;
    }
    // Room for at least n more bytes after size(); false when out of memory.
    bool reserve_more(size_t n) {
        if (cap_ - size_ >= n) return true;
        const size_t cap = std::max(size_ + n, cap_ + cap_ / 2);
        char* p = static_cast<char*>(std::realloc(data_, cap));
        if (p == nullptr) return false;
        data_ = p;
        cap_ = cap;
        return true;
    }
    size_t room() const { return cap_ - size_; }
    void grow(size_t n) { size_ += n; }
    void truncate(size_t n) { size_ = std::min(size_, n); }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// How a conversion of input up to some end went.
struct Outcome {
    size_t stop = 0;  // input position where it stopped (the end when err is 0)
    int err = 0;      // 0, or the errno of the failing call (never E2BIG)
    size_t ret = 0;   // sum of the successful calls' results
};

// Converts [from, end) with conv into out (appending), growing out on E2BIG.
Outcome run(Converter& conv, const char* data, size_t from, size_t end, Buffer& out) {
    const char* in = data + from;
    size_t left = end - from;
    Outcome o{from, 0, 0};
    while (left > 0) {
        if (!out.reserve_more(3 * left + 64)) return {end - left, ENOMEM, o.ret};
        char* p = out.data() + out.size();
        size_t room = out.room();
        const Result r = conv.convert(in, left, p, room);
        out.grow(out.room() - room);
        if (r.ok()) {
            o.ret += r.ret;
            continue;
        }
        if (r.err == E2BIG) continue;  // more room, and on
        return {end - left, r.err, o.ret};
    }
    o.stop = end;
    return o;
}

// The state of a code page 935 writer from what its flush writes: 0 for
// nothing (single-byte mode, nothing pending), 1 for SI alone (double-byte
// mode), -1 for anything else (input held). The converter is reset.
int writer_state(Converter& conv) {
    char buf[64];
    char* o = buf;
    size_t room = sizeof buf;
    const Result r = conv.flush(o, room);
    const size_t n = sizeof buf - room;
    if (!r.ok()) return -1;
    if (n == 0) return 0;
    return n == 1 && static_cast<unsigned char>(buf[0]) == kSI ? 1 : -1;
}

struct Block {
    size_t begin = 0, end = 0;
    bool primed = false;   // starts after "SI y": those two bytes are read first
    bool started = false;  // open (and priming) worked
    std::optional<Converter> conv;
    std::unique_ptr<Buffer> out;  // from the pool while the block is in flight
    Outcome outcome;
    bool done = false;
};

}  // namespace

size_t split_next_cut(const unsigned char* p, size_t size, size_t first_shift, size_t from,
                      size_t limit) {
    limit = std::min(limit, size);
    if (from == 0) from = 1;
    // Single-byte mode throughout up to the first shift byte.
    for (size_t c = from; c < limit && c <= first_shift; ++c)
        if (!escape_byte(p[c - 1])) return c;
    // After "SI y".
    size_t q = from >= 2 ? from - 2 : 0;
    while (q + 2 <= limit) {
        const void* hit = std::memchr(p + q, kSI, limit - 1 - q);
        if (hit == nullptr) break;
        q = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
        if (q + 2 >= from && q + 2 < limit && sync_byte(p[q + 1])) return q + 2;
        ++q;
    }
    return limit;
}

namespace {

// ASCII letters of the hex escapes in UTF-8 text: I L N - and hex digits.
bool escape_byte_ascii(unsigned char b) {
    return b == 'I' || b == 'L' || b == 'N' || b == '-' || (b >= '0' && b <= '9') ||
           (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f');
}

// Bytes in a well-shaped UTF-8 form that starts with lead byte b (the
// reader's shapes, up to 6 bytes), or 0 when b begins no form.
unsigned utf8_form_length(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    if (b >= 0xF8 && b <= 0xFB) return 5;
    if (b >= 0xFC && b <= 0xFD) return 6;
    return 0;
}

// Whether the ASCII byte at p[i] starts a character of its own: no lead
// byte before it (with only continuation bytes between) is still short of
// its form, which would make p[i] the byte that breaks it.
bool utf8_fresh_at(const unsigned char* p, size_t i) {
    for (size_t k = 1; k <= 5 && k <= i; ++k) {
        const unsigned char b = p[i - k];
        if (b < 0x80) return true;
        if (b <= 0xBF) continue;  // a continuation byte
        const unsigned n = utf8_form_length(b);
        return n == 0 || k >= n;
    }
    return true;
}

}  // namespace

size_t split_next_cut_utf8(const unsigned char* p, size_t size, size_t from, size_t limit) {
    limit = std::min(limit, size);
    if (from == 0) from = 1;
    for (size_t c = from; c < limit; ++c) {
        const unsigned char y = p[c - 1];
        if (y < 0x80 && y != kSO && y != kSI && !escape_byte_ascii(y) && utf8_fresh_at(p, c - 1))
            return c;
    }
    return limit;
}

SplitResult split_convert(const std::shared_ptr<const Module>& module, const char* data,
                          size_t size, const SplitSink& sink, const SplitOptions& options) {
    SplitResult result;
    const unsigned char* const p = reinterpret_cast<const unsigned char*>(data);
    unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;

    // The cuts.
    size_t block = options.block_size;
    if (block == 0)
        block = threads == 1 ? size
                             : std::clamp<size_t>(size / (size_t(threads) * 8), 64 << 10, 1 << 20);
    if (block == 0) block = 1;
    size_t first_shift = size;
    for (unsigned char s : {kSO, kSI}) {
        const void* hit = size ? std::memchr(p, s, size) : nullptr;
        if (hit)
            first_shift = std::min(first_shift, size_t(static_cast<const unsigned char*>(hit) - p));
    }
    // UTF-8 input (code page 935 the target): cut after an ASCII character.
    const std::string& name = module->name();
    const size_t pct = name.find('%');
    const bool utf8_source =
        pct != std::string::npos && iequals(name.substr(0, pct), std::string(kCanonicalTarget));
    if (utf8_source) first_shift = 0;
    std::vector<size_t> cuts{0};
    for (size_t target = block; target < size;) {
        const size_t c = utf8_source ? split_next_cut_utf8(p, size, target, size)
                                     : split_next_cut(p, size, first_shift, target, size);
        if (c >= size) break;
        cuts.push_back(c);
        target = c + block;
    }
    std::vector<Block> blocks(cuts.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
        blocks[i].begin = cuts[i];
        blocks[i].end = i + 1 < cuts.size() ? cuts[i + 1] : size;
        blocks[i].primed = !utf8_source && cuts[i] > first_shift;
    }
    result.blocks = blocks.size();

    // Converts one block from its speculative start.
    // Output buffers go back to a pool once written: their pages are not
    // faulted in (and given back to the system) again for every block.
    std::mutex pool_mutex;
    std::vector<std::unique_ptr<Buffer>> free_buffers;
    auto take_buffer = [&] {
        std::lock_guard<std::mutex> lock(pool_mutex);
        if (free_buffers.empty()) return std::make_unique<Buffer>();
        std::unique_ptr<Buffer> b = std::move(free_buffers.back());
        free_buffers.pop_back();
        b->clear();
        return b;
    };
    auto give_back = [&](std::unique_ptr<Buffer> b) {
        std::lock_guard<std::mutex> lock(pool_mutex);
        free_buffers.push_back(std::move(b));
    };

    auto convert_block = [&](Block& b) {
        b.out = take_buffer();
        try {
            b.conv.emplace(Converter::open(module, options.behavior));
        } catch (const Error&) { return; }
        if (b.primed) {
            const char* in = data + b.begin - 2;
            size_t left = 2;
            char scratch[64];
            char* o = scratch;
            size_t room = sizeof scratch;
            if (!b.conv->convert(in, left, o, room).ok() || left != 0) return;
        }
        b.started = true;
        b.outcome = run(*b.conv, data, b.begin, b.end, *b.out);
    };

    // Output, in input order: through the sink, or with write_at by the
    // workers (each block at its offset, in any order).
    struct WriteTask {
        std::unique_ptr<Buffer> buf;
        uint64_t offset;
    };
    // Waiting for a worker, taken in order, parallel_writes at a time.
    std::deque<WriteTask> writes;
    unsigned writing = 0;       // writes in flight
    size_t writes_pending = 0;  // queued or being written
    int write_err = 0;          // errno of the first failed write_at
    uint64_t out_offset = 0;    // output given so far
    // Where output goes: fixed before the first piece is handed on (see
    // open_output), read by the workers only for pieces queued after that.
    SplitWriteAt write_at = options.write_at;
    unsigned max_writes = std::max(1u, options.parallel_writes);
    bool output_open = !options.open_output;

    // Workers convert blocks in order, at most `window` ahead of the output
    // (blocks whose output has gone: written, or given to the sink), and take
    // the writes the in-order check hands them first. Counting the output
    // rather than the check keeps a slow file from making buffers pile up:
    // at most `window` of them are in use, each faulted in once.
    // The workers wait on work_cv, this thread on main_cv: each event wakes
    // one worker for each thing it makes ready, not all of them.
    const size_t window = 2 * size_t(threads) + 2;
    std::mutex m;
    std::condition_variable work_cv, main_cv;
    size_t next = threads > 1 ? 1 : 0;  // block 0 is converted right here
    size_t retired = 0;                 // blocks whose output has gone
    bool stop = false;
    std::vector<std::thread> pool;
    if (threads > 1 && blocks.size() > 1) {
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (;;) {
                    size_t i = 0;
                    WriteTask task;
                    {
                        std::unique_lock<std::mutex> lock(m);
                        work_cv.wait(lock, [&] {
                            return stop || (!writes.empty() && writing < max_writes) ||
                                   (next < blocks.size() && next < retired + window);
                        });
                        if (!writes.empty() && writing < max_writes) {
                            task = std::move(writes.front());
                            writes.pop_front();
                            ++writing;
                        } else if (stop) {
                            return;
                        } else {
                            i = next++;
                        }
                    }
                    if (task.buf) {
                        const bool ok = write_at(task.buf->data(), task.buf->size(), task.offset);
                        const int err = errno;
                        give_back(std::move(task.buf));
                        std::lock_guard<std::mutex> lock(m);
                        if (!ok && write_err == 0) write_err = err ? err : EIO;
                        --writes_pending;
                        ++retired;
                        --writing;
                        work_cv.notify_one();  // a block more may be converted
                        work_cv.notify_one();  // and a write more made
                    } else {
                        convert_block(blocks[i]);
                        std::lock_guard<std::mutex> lock(m);
                        blocks[i].done = true;
                    }
                    main_cv.notify_one();
                }
            });
    }
    struct Joiner {
        std::vector<std::thread>& pool;
        std::mutex& m;
        std::condition_variable& work_cv;
        std::condition_variable& main_cv;
        bool& stop;
        size_t& writes_pending;
        ~Joiner() {
            {
                // Writes handed out finish first.
                std::unique_lock<std::mutex> lock(m);
                main_cv.wait(lock, [&] { return writes_pending == 0; });
                stop = true;
            }
            work_cv.notify_all();
            for (auto& t : pool) t.join();
        }
    } joiner{pool, m, work_cv, main_cv, stop, writes_pending};

    // Hands one piece of output on; false when that (or an earlier write)
    // failed. queued: left to a worker (which retires it), else done here.
    auto emit = [&](std::unique_ptr<Buffer> buf, bool& queued) -> bool {
        queued = false;
        const size_t n = buf->size();
        if (n == 0) {
            give_back(std::move(buf));
            return true;
        }
        if (!output_open) {
            output_open = true;
            std::optional<SplitOutput> o = options.open_output();
            if (!o) {
                const int err = errno;
                give_back(std::move(buf));
                std::lock_guard<std::mutex> lock(m);
                write_err = err ? err : EIO;
                return false;
            }
            std::lock_guard<std::mutex> lock(m);
            write_at = std::move(o->write_at);
            max_writes = std::max(1u, o->parallel_writes);
        }
        const uint64_t at = out_offset;
        out_offset += n;
        if (!write_at) {
            const bool ok = sink(buf->data(), n);
            const int err = errno;
            give_back(std::move(buf));
            if (!ok) write_err = err ? err : EIO;
            return ok;
        }
        if (pool.empty()) {
            const bool ok = write_at(buf->data(), n, at);
            const int err = errno;
            give_back(std::move(buf));
            if (!ok) write_err = err ? err : EIO;
            return ok;
        }
        {
            std::lock_guard<std::mutex> lock(m);
            if (write_err) return false;
            writes.push_back({std::move(buf), at});
            ++writes_pending;
            queued = true;
        }
        work_cv.notify_one();
        return true;
    };
    auto write_failed = [&] {
        std::lock_guard<std::mutex> lock(m);
        return write_err;
    };

    // In order: check each start against how the block before ended, convert
    // again what does not hold, hand the output on, stop at the first error.
    std::optional<Converter> chain;  // carries the one-call state at the end of the last block
    Outcome prev;
    std::optional<NonIdenticalStop> lacking;  // stop_non_identical: where it stopped
    size_t input_done = 0;  // [0, input_done) given to options.input_done
    for (size_t i = 0; i < blocks.size(); ++i) {
        Block& b = blocks[i];
        if (pool.empty() || i == 0) {
            convert_block(b);
        } else {
            std::unique_lock<std::mutex> lock(m);
            main_cv.wait(lock, [&] { return b.done; });
        }
        bool holds = b.started && (i == 0 || (prev.err == 0 && prev.stop == b.begin));
        const size_t start = holds ? b.begin : prev.stop;  // of this block's conversion
        bool enter_double = false;
        if (holds && utf8_source && i > 0) {
            // The writer must be where a new one starts: what a flush of the
            // converter before writes tells (nothing; SI alone in
            // double-byte mode, which a converter reaches by writing one
            // ideographic space).
            const int writer = writer_state(*chain);
            if (writer < 0) {
                result.status = SplitStatus::kError;
                result.err = EIO;
                result.offset = b.begin;
                return result;
            }
            holds = writer == 0;
            enter_double = writer == 1;
        }
        if (holds) {
            chain = std::move(b.conv);
        } else if (i == 0) {
            result.status = SplitStatus::kOpenError;
            result.err = errno ? errno : ENOMEM;
            return result;
        } else {
            // The block before ended inside a character, or this one could
            // not start: its converter goes on over this block.
            ++result.redone;
            b.out->clear();
            if (enter_double) {
                try {
                    chain.emplace(Converter::open(module, options.behavior));
                } catch (const Error& e) {
                    result.status = SplitStatus::kOpenError;
                    result.err = e.err() ? e.err() : ENOMEM;
                    return result;
                }
                static const char space[] = "\xE3\x80\x80";  // U+3000
                const char* in = space;
                size_t left = 3;
                char scratch[64];
                char* o = scratch;
                size_t room = sizeof scratch;
                chain->convert(in, left, o, room);
            }
            b.outcome = run(*chain, data, prev.stop, b.end, *b.out);
        }
        b.conv.reset();
        prev = b.outcome;
        // A failed call's count of non-identical characters is lost: look too.
        if (options.stop_non_identical && (prev.ret > 0 || (prev.err != 0 && prev.stop > start))) {
            try {
                Converter probe = Converter::open(module, options.behavior);
                lacking = non_identical_stop(probe, data + start, prev.stop - start, b.out->size());
            } catch (const Error& e) {
                result.status = SplitStatus::kOpenError;
                result.err = e.err() ? e.err() : ENOMEM;
                return result;
            }
            if (lacking) {
                b.out->truncate(lacking->keep);
                lacking->offset += start;
            }
        }
        result.ret += prev.ret;
        const bool last = i + 1 == blocks.size();
        bool queued = false;
        if (!emit(std::move(b.out), queued) || write_failed()) break;
        if (!queued) {
            {
                std::lock_guard<std::mutex> lock(m);
                ++retired;
            }
            work_cv.notify_one();  // a block more may be converted
        }
        // Nothing reads before this block's stop again (a block converted
        // again starts at the stop of the one before), nor before the two
        // bytes that prime the next block's converter.
        size_t upto = prev.stop;
        if (!last)
            upto = std::min(upto, blocks[i + 1].begin - std::min<size_t>(blocks[i + 1].begin, 2));
        if (options.input_done && upto > input_done) {
            options.input_done(input_done, upto);
            input_done = upto;
        }
        if (lacking || (prev.err != 0 && (prev.err != EINVAL || last))) break;
    }

    // As a stream ends: the flush, also after an error, so that the output
    // before an illegal character ends in the initial shift state (the SI
    // that closes a double-byte run) and nothing held is lost. The output in
    // front of a lacking character is closed already.
    if (!lacking && chain && !write_failed()) {
        auto tail = take_buffer();
        for (size_t room = 256;; room *= 2) {
            tail->clear();
            if (!tail->reserve_more(room)) break;
            char* o = tail->data();
            size_t left = tail->room();
            const Result r = chain->flush(o, left);
            tail->grow(tail->room() - left);
            if (r.ok() || r.err != E2BIG) break;
        }
        bool queued = false;
        emit(std::move(tail), queued);
    }
    {
        std::unique_lock<std::mutex> lock(m);
        main_cv.wait(lock, [&] { return writes_pending == 0; });
    }
    result.written = out_offset;
    if (const int err = write_failed()) {
        result.status = SplitStatus::kSinkError;
        result.err = err;
        return result;
    }
    if (lacking) {
        result.status = SplitStatus::kNonIdentical;
        result.err = EILSEQ;
        result.offset = lacking->offset;
        result.length = lacking->length;
        result.ret = 0;
    } else if (prev.err != 0) {
        result.status = SplitStatus::kError;
        result.err = prev.err;
        result.offset = prev.stop;
        result.ret = 0;
    }
    return result;
}

}  // namespace icvhost
