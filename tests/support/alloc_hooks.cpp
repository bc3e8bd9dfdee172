/*
 * Defines the executable's own malloc family on top of the C library's __libc_ entry points, with
 * per-thread counting and failure injection. An allocation hook first asks fail_this_call whether
 * to refuse; otherwise it forwards the call, and either way note hands one event to the running
 * Counter. The state shared by the hooks and the public functions is two thread-local variables,
 * so one thread's counter or armed failure does not touch another thread. The recording path must
 * not allocate, since it runs inside malloc itself.
 */
#include "alloc_hooks.h"

#include <malloc.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_HOOKS_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(hwaddress_sanitizer)
#define ALLOC_HOOKS_OFF 1
#endif
#endif

namespace alloc_hooks {

namespace {
// Initial-exec TLS of the executable: reading it from inside malloc calls
// nothing and allocates nothing.
__attribute__((tls_model("initial-exec"))) thread_local Counter* t_counter = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local size_t t_fail_in = 0;
}  // namespace

bool active() noexcept {
#ifdef ALLOC_HOOKS_OFF
    return false;
#else
    // A tool that replaces malloc at run time (valgrind, a preloaded
    // allocator) takes the calls before these hooks: probe once.
    // Called through volatile pointers: a compiler that takes malloc for
    // the C library's could otherwise assume it leaves the counter alone.
    static const bool live = [] {
        void* (*volatile alloc)(size_t) = malloc;
        void (*volatile release)(void*) = free;
        // This counter hides an outer one during the probe. The probe's malloc also counts down an
        // armed failure, so call active() before fail_nth.
        Counter c;
        void* p = alloc(1);
        c.stop();
        release(p);
        return c.allocations() == 1;
    }();
    return live;
#endif
}

// Running counters form a stack linked through outer_, with the innermost in t_counter.
Counter::Counter() noexcept : outer_(t_counter) { t_counter = this; }

Counter::~Counter() { stop(); }

void Counter::stop() noexcept {
    if (!running_) return;
    running_ = false;
    // Only the innermost counter can unlink itself, so stop counters in reverse order of
    // construction, on the thread that made them.
    if (t_counter == this) t_counter = outer_;
}

void Counter::record(const Event& e) noexcept {
    if (e.kind == Kind::kFree) ++frees_;
    else ++allocations_;
    // The totals keep growing when the log is full: after 300 calls events_ is 300, but only the
    // first 256 are stored.
    if (events_ < kMaxEvents) log_[events_] = e;
    ++events_;
}

const Event* Counter::allocation_of(const void* p) const noexcept {
    // Failed allocations are logged with a null ptr, so a null p would match one of them.
    if (p == nullptr) return nullptr;
    for (size_t i = 0; i < event_count(); ++i)
        if (log_[i].kind != Kind::kFree && log_[i].ptr == p) return &log_[i];
    return nullptr;
}

size_t Counter::times_freed(const void* p) const noexcept {
    size_t n = 0;
    for (size_t i = 0; i < event_count(); ++i) {
        const Event& e = log_[i];
        if (e.kind == Kind::kFree && e.ptr == p) ++n;
        // A realloc that moved the block released the old one; one that failed or resized in place
        // did not.
        if (e.kind == Kind::kRealloc && e.old == p && e.ptr != nullptr && e.ptr != p) ++n;
    }
    return n;
}

void fail_nth(size_t n) noexcept { t_fail_in = n; }

size_t failure_pending() noexcept { return t_fail_in; }

}  // namespace alloc_hooks

#ifndef ALLOC_HOOKS_OFF

extern "C" {
// The hooks must forward to these names: calling malloc here would enter the hook again.
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t nmemb, size_t size) noexcept;
void* __libc_realloc(void* ptr, size_t size) noexcept;
void __libc_free(void* ptr) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void* __libc_valloc(size_t size) noexcept;
void* __libc_pvalloc(size_t size) noexcept;
}

namespace {

using alloc_hooks::Kind;

// True when this allocation call is the one armed to fail.
inline bool fail_this_call() noexcept {
    if (alloc_hooks::t_fail_in == 0) return false;
    // After fail_nth(2) the first call goes 2 to 1 and passes, the second reaches 0 and fails, and
    // later calls stop at the zero test above.
    return --alloc_hooks::t_fail_in == 0;
}

inline void note(Kind kind, void* ptr, void* old, size_t size) noexcept {
    if (alloc_hooks::Counter* c = alloc_hooks::t_counter) c->record({kind, ptr, old, size});
}

// The C library is not called, so a refused realloc leaves the old block valid and still owned by
// the caller.
inline void* refused(Kind kind, void* old, size_t size) noexcept {
    note(kind, nullptr, old, size);
    errno = ENOMEM;
    return nullptr;
}

}  // namespace

// Default visibility whatever the build's preset: a module loaded with dlopen
// binds to these only if the executable exports them.
#define HOOK __attribute__((visibility("default")))

extern "C" {

HOOK void* malloc(size_t size) noexcept {
    if (fail_this_call()) return refused(Kind::kMalloc, nullptr, size);
    void* p = __libc_malloc(size);
    note(Kind::kMalloc, p, nullptr, size);
    return p;
}

HOOK void* calloc(size_t nmemb, size_t size) noexcept {
    size_t total;
    // Only the logged size is capped on overflow; __libc_calloc gets both factors and does its own
    // check.
    if (__builtin_mul_overflow(nmemb, size, &total)) total = SIZE_MAX;
    if (fail_this_call()) return refused(Kind::kCalloc, nullptr, total);
    void* p = __libc_calloc(nmemb, size);
    note(Kind::kCalloc, p, nullptr, total);
    return p;
}

HOOK void* realloc(void* ptr, size_t size) noexcept {
    if (fail_this_call()) return refused(Kind::kRealloc, ptr, size);
    void* p = __libc_realloc(ptr, size);
    note(Kind::kRealloc, p, ptr, size);
    return p;
}

HOOK void free(void* ptr) noexcept {
    if (ptr == nullptr) return;
    note(Kind::kFree, ptr, nullptr, 0);
    __libc_free(ptr);
}

HOOK void* memalign(size_t alignment, size_t size) noexcept {
    if (fail_this_call()) return refused(Kind::kAligned, nullptr, size);
    void* p = __libc_memalign(alignment, size);
    note(Kind::kAligned, p, nullptr, size);
    return p;
}

HOOK void* aligned_alloc(size_t alignment, size_t size) noexcept {
    return memalign(alignment, size);
}

HOOK int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    // Rejected alignments are neither counted nor use up an armed failure. With 8-byte pointers,
    // 24 passes the first test but 24 & 23 is 16; 0 passes both and needs its own test.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    // posix_memalign reports through its return value, so the errno set by memalign is undone.
    const int saved = errno;
    void* p = memalign(alignment, size);
    errno = saved;
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

HOOK void* valloc(size_t size) noexcept {
    if (fail_this_call()) return refused(Kind::kAligned, nullptr, size);
    void* p = __libc_valloc(size);
    note(Kind::kAligned, p, nullptr, size);
    return p;
}

HOOK void* pvalloc(size_t size) noexcept {
    if (fail_this_call()) return refused(Kind::kAligned, nullptr, size);
    // The event keeps the size asked for, not the size rounded up to whole pages.
    void* p = __libc_pvalloc(size);
    note(Kind::kAligned, p, nullptr, size);
    return p;
}

}  // extern "C"

#undef HOOK

#endif  // ALLOC_HOOKS_OFF
