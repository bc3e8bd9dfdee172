// icvhost: where the routines that drive a converter write (drive.h).
//
// OutputSpace is the room a conversion call writes into and what happens
// when the call finds it full (E2BIG): a Buffer grows; a stream's fixed
// buffer hands its output on and starts again empty.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace icvhost {

class OutputSpace {
  public:
    // Where the next output goes, and how many bytes fit there.
    virtual char* tail() = 0;
    virtual size_t room() const = 0;
    // n bytes were written at tail().
    virtual void advance(size_t n) = 0;
    // The converter found no room for its next output: make some, at least
    // `want` bytes where that is up to the space. False (errno set) when
    // none can be had.
    virtual bool more_room(size_t want) = 0;

  protected:
    ~OutputSpace() = default;
};

// A growable byte buffer that never zero-fills (outputs can be large).
// Not thread-safe; move-less (outputs are handed around by pointer).
class Buffer final : public OutputSpace {
  public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(p_); }

    char* data() { return p_; }
    const char* data() const { return p_; }
    size_t size() const { return n_; }
    size_t capacity() const { return cap_; }
    char* tail() override { return p_ + n_; }
    size_t room() const override { return cap_ - n_; }
    void advance(size_t k) override { n_ += k; }
    void clear() { n_ = 0; }
    void resize(size_t n) { n_ = n; }  // n <= capacity()
    void truncate(size_t n) { n_ = n < n_ ? n : n_; }

    // At least k bytes of room after size(): the capacity at least doubles
    // when it grows. False when out of memory (nothing changed then).
    bool try_reserve(size_t k) {
        if (cap_ - n_ >= k) return true;
        size_t want = cap_ * 2;
        if (want < n_ + k) want = n_ + k;
        if (want < 256) want = 256;
        void* q = std::realloc(p_, want);
        if (q == nullptr) return false;
        p_ = static_cast<char*>(q);
        cap_ = want;
        return true;
    }
    // try_reserve that throws std::bad_alloc.
    void reserve(size_t k) {
        if (!try_reserve(k)) throw std::bad_alloc();
    }
    // Appends k bytes; throws std::bad_alloc.
    void append(const char* s, size_t k) {
        reserve(k);
        if (k != 0) std::memcpy(p_ + n_, s, k);
        n_ += k;
    }
    // Gives the memory back.
    void release() {
        std::free(p_);
        p_ = nullptr;
        cap_ = n_ = 0;
    }
    // Gives big allocations back; up to `keep` bytes stay for the next use.
    void trim(size_t keep) {
        if (cap_ > keep) release();
    }

    // Grows by `want` (errno ENOMEM when it cannot).
    bool more_room(size_t want) override {
        if (try_reserve(want < 64 ? 64 : want)) return true;
        errno = ENOMEM;
        return false;
    }

  private:
    char* p_ = nullptr;
    size_t n_ = 0;
    size_t cap_ = 0;
};

// Output that is not wanted (a converter fed only to move its state): a
// small scratch space, emptied whenever it is full.
class Discard final : public OutputSpace {
  public:
    char* tail() override { return buf_ + n_; }
    size_t room() const override { return sizeof buf_ - n_; }
    void advance(size_t n) override { n_ += n; }
    bool more_room(size_t) override {
        if (n_ == 0) {
            errno = E2BIG;
            return false;
        }
        n_ = 0;
        return true;
    }

  private:
    char buf_[256];
    size_t n_ = 0;
};

}  // namespace icvhost
