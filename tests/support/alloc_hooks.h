// Allocation hooks for tests: the test binary's own malloc, calloc, realloc,
// free and aligned allocators, which pass every call on to the C library's
// allocator and, on request, count the calls of the current thread or make
// one of them fail.
//
// The shared module loaded with dlopen binds malloc and free to these too,
// since the executable's definitions come first in the global lookup scope.
//
// Under a sanitizer that owns the allocator (address, thread, memory) the
// hooks are not defined, and under a tool that replaces malloc at run time
// (valgrind) they are not called: then active() is false, counters see
// nothing and fail_nth does nothing. Tests that rely on them skip themselves.
#pragma once

#include <cstddef>

namespace alloc_hooks {

// Whether this build routes allocations through the hooks.
bool active() noexcept;

enum class Kind : unsigned char { kMalloc, kCalloc, kRealloc, kAligned, kFree };

// One call seen by a counter. For an allocation, ptr is the block returned
// (null when it failed) and size the bytes asked for (nmemb * size for
// calloc); for kRealloc, old is the block passed in; for kFree, ptr is the
// block released (free(nullptr) is not recorded).
struct Event {
    Kind kind;
    void* ptr;
    void* old;
    size_t size;
};

// Counts the allocator calls of this thread from construction until stop()
// or destruction. Counters nest: while an inner one runs, the outer one sees
// nothing. The first kMaxEvents calls are kept as events.
class Counter {
  public:
    static constexpr size_t kMaxEvents = 256;

    Counter() noexcept;
    ~Counter();
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void stop() noexcept;

    // Calls of malloc, calloc, realloc and the aligned allocators, failed
    // ones included.
    size_t allocations() const noexcept { return allocations_; }
    // Calls of free with a non-null block.
    size_t frees() const noexcept { return frees_; }

    size_t event_count() const noexcept { return events_ < kMaxEvents ? events_ : kMaxEvents; }
    bool overflowed() const noexcept { return events_ > kMaxEvents; }
    const Event& event(size_t i) const noexcept { return log_[i]; }

    // The allocation event that returned p, or null.
    const Event* allocation_of(const void* p) const noexcept;
    // How often p was passed to free (or released by realloc).
    size_t times_freed(const void* p) const noexcept;

    // Called by the hooks.
    void record(const Event& e) noexcept;

  private:
    Counter* outer_;
    bool running_ = true;
    size_t allocations_ = 0;
    size_t frees_ = 0;
    size_t events_ = 0;
    Event log_[kMaxEvents];
};

// The n-th allocation call of this thread from now (n >= 1) returns null
// with errno ENOMEM; the others go through. n = 0 disarms.
void fail_nth(size_t n) noexcept;
// Allocation calls still to come before the armed failure (0: none armed).
size_t failure_pending() noexcept;

}  // namespace alloc_hooks

// Skips the test when the hooks are not in use (see above); allocation
// counts and failures are tested in the plain builds.
#define SKIP_WITHOUT_HOOKS()    \
    if (!alloc_hooks::active()) \
    GTEST_SKIP() << "allocation hooks not in use (a sanitizer or valgrind owns malloc)"
