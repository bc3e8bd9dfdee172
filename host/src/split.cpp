// icvhost: one big input converted on several threads, with the result of
// one call (see split.h for why the cuts and the check make it exact).
#include "icvhost/split.h"

#include "icvhost/drive.h"
#include "icvhost/stream.h"

#include "ebcdic_bytes.h"
#include "page_single_bytes.h"
#include "utf8_forms.h"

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

using ebcdic::SI;
using ebcdic::SO;

// Bytes of the hex escapes "IL--XX" / "NI--XX" in EBCDIC: I L N - and the
// hex digits. A cut after any other byte leaves no escape half matched.
bool escape_byte(unsigned char b) { return ebcdic::hex_escape_byte(b); }

// The y of a cut after "SI y": a single-byte code with a row in the page.
bool sync_byte(const uint64_t* single_bytes, unsigned char b) {
    return ebcdic::dbcs_byte(b) && single_byte_has_row(single_bytes, b) && !escape_byte(b);
}

// How a conversion of input up to some end went.
struct Outcome {
    size_t stop = 0;  // input position where it stopped (the end when err is 0)
    int err = 0;      // 0, or the errno of the failing call (never E2BIG)
    size_t ret = 0;   // sum of the successful calls' results
};

// Converts [from, end) with conv into out (appending), with room for all
// of its output from the start.
Outcome run(Converter& conv, Direction direction, int behavior, const char* data, size_t from,
            size_t end, Buffer& out) {
    if (!out.try_reserve(max_output(direction, end - from, behavior))) return {from, ENOMEM, 0};
    const icvhost::Outcome o = convert_all(conv, data + from, end - from, out);
    return {from + o.consumed, o.err, o.ret};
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
                      size_t limit, int page) {
    const uint64_t* const single_bytes = page_single_bytes(page);
    limit = std::min(limit, size);
    if (from == 0) from = 1;
    // Single-byte mode throughout up to the first shift byte.
    for (size_t c = from; c < limit && c <= first_shift; ++c)
        if (!escape_byte(p[c - 1])) return c;
    // After "SI y".
    size_t q = from >= 2 ? from - 2 : 0;
    while (q + 2 <= limit) {
        const void* hit = std::memchr(p + q, SI, limit - 1 - q);
        if (hit == nullptr) break;
        q = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
        if (q + 2 >= from && q + 2 < limit && sync_byte(single_bytes, p[q + 1])) return q + 2;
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

// Whether the ASCII byte at p[i] starts a character of its own: no lead
// byte before it (with only continuation bytes between) is still short of
// its form, which would make p[i] the byte that breaks it.
bool utf8_fresh_at(const unsigned char* p, size_t i) {
    for (size_t k = 1; k <= 5 && k <= i; ++k) {
        const unsigned char b = p[i - k];
        if (b < 0x80) return true;
        if (b <= 0xBF) continue;  // a continuation byte
        const size_t n = utf8_form_length(b);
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
        if (y < 0x80 && y != SO && y != SI && !escape_byte_ascii(y) && utf8_fresh_at(p, c - 1))
            return c;
    }
    return limit;
}

namespace {

// One split_convert: its plan, the workers and the in-order check, each a
// step of its own over the state they share.
class SplitRun {
  public:
    SplitRun(const std::shared_ptr<const Module>& module, const char* data, size_t size,
             const SplitSink& sink, const SplitOptions& options)
        : module_(module),
          data_(data),
          size_(size),
          sink_(sink),
          options_(options),
          direction_(module->direction().value_or(Direction::kDecode)),
          behavior_(options.behavior.value_or(0)),
          write_at_(options.write_at),
          max_writes_(std::max(1u, options.parallel_writes)),
          output_open_(!options.open_output) {
        threads_ = options.threads ? options.threads : std::thread::hardware_concurrency();
        if (threads_ == 0) threads_ = 1;
        window_ = 2 * size_t(threads_) + 2;
        next_ = threads_ > 1 ? 1 : 0;  // block 0 is converted on the calling thread
    }
    ~SplitRun() { stop_workers(); }

    SplitResult convert() {
        plan_cuts();
        result_.blocks = blocks_.size();
        start_workers();
        if (!check_in_order()) return result_;
        if (!lacking_ && chain_ && !write_failed()) flush_chain();
        wait_for_writes();
        return finish();
    }

  private:
    // ---- Planning the cuts. Each block starts where the converter's state in
    // one call can be known from the bytes before it (see split.h).
    void plan_cuts() {
        const unsigned char* const p = reinterpret_cast<const unsigned char*>(data_);
        size_t block = options_.block_size;
        if (block == 0)
            block = threads_ == 1
                        ? size_
                        : std::clamp<size_t>(size_ / (size_t(threads_) * 8), 64 << 10, 1 << 20);
        if (block == 0) block = 1;
        size_t first_shift = size_;
        for (unsigned char s : {SO, SI}) {
            const void* hit = size_ ? std::memchr(p, s, size_) : nullptr;
            if (hit)
                first_shift =
                    std::min(first_shift, size_t(static_cast<const unsigned char*>(hit) - p));
        }
        // UTF-8 input (code page 935 the target): cut after an ASCII character.
        const bool utf8_source = direction_ == Direction::kEncode;
        if (utf8_source) first_shift = 0;
        std::vector<size_t> cuts{0};
        for (size_t target = block; target < size_;) {
            const size_t c = utf8_source ? split_next_cut_utf8(p, size_, target, size_)
                                         : split_next_cut(p, size_, first_shift, target, size_,
                                                          module_->page());
            if (c >= size_) break;
            cuts.push_back(c);
            target = c + block;
        }
        blocks_ = std::vector<Block>(cuts.size());
        for (size_t i = 0; i < cuts.size(); ++i) {
            blocks_[i].begin = cuts[i];
            blocks_[i].end = i + 1 < cuts.size() ? cuts[i + 1] : size_;
            blocks_[i].primed = !utf8_source && cuts[i] > first_shift;
        }
    }

    // ---- Output buffers go back to a pool once written: their pages are not
    // faulted in (and given back to the system) again for every block.
    std::unique_ptr<Buffer> take_buffer() {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        if (free_buffers_.empty()) return std::make_unique<Buffer>();
        std::unique_ptr<Buffer> b = std::move(free_buffers_.back());
        free_buffers_.pop_back();
        b->clear();
        return b;
    }
    void give_back(std::unique_ptr<Buffer> b) {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        free_buffers_.push_back(std::move(b));
    }

    // Converts one block from its speculative start.
    void convert_block(Block& b) {
        b.out = take_buffer();
        try {
            b.conv.emplace(Converter::open(module_, options_.behavior));
        } catch (const Error&) { return; }
        if (b.primed && !feed_dropping_output(*b.conv, data_ + b.begin - 2, 2)) return;
        b.started = true;
        b.outcome = run(*b.conv, direction_, behavior_, data_, b.begin, b.end, *b.out);
    }

    // ---- The worker pool. Workers convert blocks in order, at most window_
    // ahead of the output (blocks whose output has gone: written, or given to
    // the sink), and take the writes the in-order check hands them first.
    // Counting the output rather than the check keeps a slow file from making
    // buffers pile up: at most window_ of them are in use, each faulted in
    // once. The workers wait on work_cv_, the calling thread on main_cv_:
    // each event wakes one worker for each thing it makes ready.
    struct WriteTask {
        std::unique_ptr<Buffer> buf;
        uint64_t offset;
    };

    void start_workers() {
        if (threads_ <= 1 || blocks_.size() <= 1) return;
        for (unsigned t = 0; t < threads_; ++t) pool_.emplace_back([this] { work(); });
    }

    void work() {
        for (;;) {
            size_t i = 0;
            WriteTask task;
            {
                std::unique_lock<std::mutex> lock(m_);
                work_cv_.wait(lock, [&] {
                    return stop_ || (!writes_.empty() && writing_ < max_writes_) ||
                           (next_ < blocks_.size() && next_ < retired_ + window_);
                });
                if (!writes_.empty() && writing_ < max_writes_) {
                    task = std::move(writes_.front());
                    writes_.pop_front();
                    ++writing_;
                } else if (stop_) {
                    return;
                } else {
                    i = next_++;
                }
            }
            if (task.buf) {
                const bool ok = write_at_(task.buf->data(), task.buf->size(), task.offset);
                const int err = errno;
                give_back(std::move(task.buf));
                std::lock_guard<std::mutex> lock(m_);
                if (!ok && write_err_ == 0) write_err_ = err ? err : EIO;
                --writes_pending_;
                ++retired_;
                --writing_;
                work_cv_.notify_one();  // a block more may be converted
                work_cv_.notify_one();  // and a write more made
            } else {
                convert_block(blocks_[i]);
                std::lock_guard<std::mutex> lock(m_);
                blocks_[i].done = true;
            }
            main_cv_.notify_one();
        }
    }

    void stop_workers() {
        {
            // Writes handed out finish first.
            std::unique_lock<std::mutex> lock(m_);
            main_cv_.wait(lock, [&] { return writes_pending_ == 0; });
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : pool_) t.join();
        pool_.clear();
    }

    // ---- The ordered output: through the sink, or with write_at by the
    // workers (each block at its offset, in any order). Hands one piece on;
    // false when that (or an earlier write) failed. queued: left to a worker
    // (which retires it), else done here.
    bool emit(std::unique_ptr<Buffer> buf, bool& queued) {
        queued = false;
        const size_t n = buf->size();
        if (n == 0) {
            give_back(std::move(buf));
            return true;
        }
        if (!output_open_ && !open_output()) {
            give_back(std::move(buf));
            return false;
        }
        const uint64_t at = out_offset_;
        out_offset_ += n;
        if (!write_at_ || pool_.empty()) {
            const bool ok = write_at_ ? write_at_(buf->data(), n, at) : sink_(buf->data(), n);
            const int err = errno;
            give_back(std::move(buf));
            if (!ok) write_err_ = err ? err : EIO;
            return ok;
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            if (write_err_) return false;
            writes_.push_back({std::move(buf), at});
            ++writes_pending_;
            queued = true;
        }
        work_cv_.notify_one();
        return true;
    }

    // Where output goes is fixed before the first piece is handed on (see
    // SplitOptions::open_output); the workers read it only for pieces queued
    // after that.
    bool open_output() {
        output_open_ = true;
        std::optional<SplitOutput> o = options_.open_output();
        const int err = errno;
        std::lock_guard<std::mutex> lock(m_);
        if (!o) {
            write_err_ = err ? err : EIO;
            return false;
        }
        write_at_ = std::move(o->write_at);
        max_writes_ = std::max(1u, o->parallel_writes);
        return true;
    }

    int write_failed() {
        std::lock_guard<std::mutex> lock(m_);
        return write_err_;
    }

    void wait_for_writes() {
        std::unique_lock<std::mutex> lock(m_);
        main_cv_.wait(lock, [&] { return writes_pending_ == 0; });
    }

    // ---- The in-order check: each start against how the block before
    // ended; what does not hold is converted again, the output is handed on,
    // the first error stops. False when the result is final already.
    bool check_in_order() {
        for (size_t i = 0; i < blocks_.size(); ++i) {
            Block& b = blocks_[i];
            if (pool_.empty() || i == 0) {
                convert_block(b);
            } else {
                std::unique_lock<std::mutex> lock(m_);
                main_cv_.wait(lock, [&] { return b.done; });
            }
            size_t start = 0;
            if (!settle_block(i, start)) return false;
            b.conv.reset();
            prev_ = b.outcome;
            if (options_.stop_non_identical && !look_for_lacking(b, start)) return false;
            result_.ret += prev_.ret;
            const bool last = i + 1 == blocks_.size();
            bool queued = false;
            if (!emit(std::move(b.out), queued) || write_failed()) break;
            if (!queued) {
                {
                    std::lock_guard<std::mutex> lock(m_);
                    ++retired_;
                }
                work_cv_.notify_one();  // a block more may be converted
            }
            give_input_back(i);
            if (lacking_ || (prev_.err != 0 && (prev_.err != EINVAL || last))) break;
        }
        return true;
    }

    // Whether block i's speculative start holds; if not, the converter of
    // the block before goes on over it. start: where its conversion began.
    bool settle_block(size_t i, size_t& start) {
        Block& b = blocks_[i];
        bool holds = b.started && (i == 0 || (prev_.err == 0 && prev_.stop == b.begin));
        start = holds ? b.begin : prev_.stop;
        bool enter_double = false;
        if (holds && direction_ == Direction::kEncode && i > 0) {
            // The writer must be where a new one starts: what a flush of the
            // converter before writes tells (nothing; SI alone in
            // double-byte mode, which a new converter enters).
            const WriterState w = read_writer_state(*chain_);
            if (w.other || w.open_pair) {
                result_.status = SplitStatus::kError;
                result_.err = EIO;
                result_.offset = b.begin;
                return false;
            }
            holds = !w.double_byte;
            enter_double = w.double_byte;
        }
        if (holds) {
            chain_ = std::move(b.conv);
            return true;
        }
        if (i == 0) {
            result_.status = SplitStatus::kOpenError;
            result_.err = errno ? errno : ENOMEM;
            return false;
        }
        // The block before ended inside a character, or this one could not
        // start: its converter goes on over this block.
        ++result_.redone;
        b.out->clear();
        if (enter_double) {
            if (!open_into(chain_)) return false;
            enter_double_byte(*chain_);
        }
        b.outcome = run(*chain_, direction_, behavior_, data_, prev_.stop, b.end, *b.out);
        return true;
    }

    bool open_into(std::optional<Converter>& conv) {
        try {
            conv.emplace(Converter::open(module_, options_.behavior));
            return true;
        } catch (const Error& e) {
            result_.status = SplitStatus::kOpenError;
            result_.err = e.err() ? e.err() : ENOMEM;
            return false;
        }
    }

    // stop_non_identical: a block that converted something non-identically
    // (or failed, which loses the count) is looked through by a probe; its
    // output ends before the first such character.
    bool look_for_lacking(Block& b, size_t start) {
        if (!(prev_.ret > 0 || (prev_.err != 0 && prev_.stop > start))) return true;
        std::optional<Converter> probe;
        if (!open_into(probe)) return false;
        lacking_ = non_identical_stop(*probe, data_ + start, prev_.stop - start, b.out->size());
        if (lacking_) {
            b.out->truncate(lacking_->keep);
            lacking_->offset += start;
        }
        return true;
    }

    // Nothing reads before block i's stop again (a block converted again
    // starts at the stop of the one before), nor before the two bytes that
    // prime the next block's converter.
    void give_input_back(size_t i) {
        size_t upto = prev_.stop;
        if (i + 1 < blocks_.size())
            upto = std::min(upto,
                            blocks_[i + 1].begin - std::min<size_t>(blocks_[i + 1].begin, 2));
        if (options_.input_done && upto > input_done_) {
            options_.input_done(input_done_, upto);
            input_done_ = upto;
        }
    }

    // As a stream ends: the flush, also after an error, so that the output
    // before an illegal character ends in the initial shift state (the SI
    // that closes a double-byte run) and nothing held is lost. The output in
    // front of a lacking character is closed already.
    void flush_chain() {
        auto tail = take_buffer();
        if (tail->try_reserve(256)) flush_all(*chain_, *tail);
        bool queued = false;
        emit(std::move(tail), queued);
    }

    SplitResult finish() {
        result_.written = out_offset_;
        if (const int err = write_failed()) {
            result_.status = SplitStatus::kSinkError;
            result_.err = err;
            return result_;
        }
        if (lacking_) {
            result_.status = SplitStatus::kNonIdentical;
            result_.err = EILSEQ;
            result_.offset = lacking_->offset;
            result_.length = lacking_->length;
            result_.ret = 0;
        } else if (prev_.err != 0) {
            result_.status = SplitStatus::kError;
            result_.err = prev_.err;
            result_.offset = prev_.stop;
            result_.ret = 0;
        }
        return result_;
    }

    const std::shared_ptr<const Module>& module_;
    const char* const data_;
    const size_t size_;
    const SplitSink& sink_;
    const SplitOptions& options_;
    const Direction direction_;
    const int behavior_;  // for the output bound
    unsigned threads_ = 1;
    std::vector<Block> blocks_;
    SplitResult result_;

    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<Buffer>> free_buffers_;

    std::mutex m_;
    std::condition_variable work_cv_, main_cv_;
    std::vector<std::thread> pool_;
    size_t window_ = 0;
    size_t next_ = 0;     // the next block a worker converts
    size_t retired_ = 0;  // blocks whose output has gone
    bool stop_ = false;
    std::deque<WriteTask> writes_;  // waiting for a worker, taken in order
    unsigned writing_ = 0;          // writes in flight
    size_t writes_pending_ = 0;     // queued or being written
    int write_err_ = 0;             // errno of the first failed write
    uint64_t out_offset_ = 0;       // output given so far
    SplitWriteAt write_at_;
    unsigned max_writes_ = 1;
    bool output_open_ = false;

    std::optional<Converter> chain_;  // carries the one-call state at the end of the last block
    Outcome prev_;
    std::optional<NonIdenticalStop> lacking_;  // stop_non_identical: where it stopped
    size_t input_done_ = 0;  // [0, input_done_) given to options.input_done
};

}  // namespace

SplitResult split_convert(const std::shared_ptr<const Module>& module, const char* data,
                          size_t size, const SplitSink& sink, const SplitOptions& options) {
    SplitRun job(module, data, size, sink, options);
    return job.convert();
}

}  // namespace icvhost
