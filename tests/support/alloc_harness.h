// A replacement allocator for tests that count, track and fail allocations.
//
// Include this header from exactly one translation unit of a test
// executable: it defines malloc, calloc, realloc, free and strdup with C
// linkage. Definitions in the executable come first in symbol lookup, so
// libvorn.so and libyyjson bind to them too. They sit on glibc's own
// __libc_* entry points.
//
// Nothing is counted or failed until alloc::arm(). While armed, every
// allocating call (malloc, calloc, realloc, strdup) is numbered from 1; the
// one numbered fail_at returns NULL (and, when sticky, every call after it
// too), and each block handed out is entered in a fixed table so that
// alloc::live() can tell what is still unfreed. free() removes a block from
// the table whether armed or not, so a block allocated while armed and freed
// later (by vorn_close, say) no longer counts.
//
// Anything allocating runs through the same functions, gtest and std::string
// included: keep the armed region to library calls, and put checks that
// might allocate after disarm() or inside an alloc::Paused scope.
//
// Sanitizer runtimes bring their own allocator, so under
// VORN_SANITIZED_BUILD nothing is replaced and alloc::available() is false;
// under valgrind it is false too.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace alloc {

struct Counts {
    long calls = 0;   // malloc, calloc, realloc and strdup calls while armed
    long frees = 0;   // free calls while armed (free(NULL) included)
    long failed = 0;  // calls made to fail
};

bool available();
// Starts counting and tracking; the fail_at-th allocating call from here
// returns NULL (0 = none), and with sticky every later one too. Resets the
// counts and the table.
void arm(long fail_at = 0, bool sticky = false);
void disarm();
Counts counts();
bool fired();         // a call was made to fail since arm()
long live();          // blocks allocated while armed and not freed
size_t live_bytes();  // the bytes asked for by those blocks
bool is_live(const void *p);
bool table_overflowed();  // more live blocks than the table holds

// Suspends counting and failing within a scope (checks between library
// calls); frees are still tracked.
class Paused {
public:
    Paused();
    ~Paused();
    Paused(const Paused &) = delete;
    Paused &operator=(const Paused &) = delete;

private:
    bool was_armed_;
};

// Runs body(fail_at) for fail_at = 1, 2, ... until a run in which no failure
// fired (body returns alloc::fired() of its armed region), or a fatal
// failure, or 5000 runs. Returns the number of failure points, prints it
// and records it as the test's property NAME_failure_points.
template <class Body>
int sweep(const std::string &name, Body body) {
    int n = 1;
    for (;; n++) {
        bool hit = body(n);
        EXPECT_FALSE(table_overflowed()) << name << " at call " << n;
        if (!hit || ::testing::Test::HasFatalFailure() || n > 5000) break;
    }
    int points = n - 1;
    std::printf("[  sweep   ] %s: %d failure points\n", name.c_str(), points);
    ::testing::Test::RecordProperty(name + "_failure_points", points);
    return points;
}

}  // namespace alloc

// Skips the current test where the allocator cannot be replaced.
#define VORN_REQUIRE_ALLOC_HARNESS()                                                 \
    do {                                                                             \
        if (!alloc::available())                                                     \
            GTEST_SKIP() << "sanitizer build: the allocator is the sanitizer's own"; \
    } while (0)

#ifndef VORN_SANITIZED_BUILD

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace alloc {
namespace detail {

// Open addressing with linear probing, keyed by pointer. Deleted slots keep
// a tombstone; the table is cleared at every arm(), and a run allocates far
// fewer blocks than it holds.
constexpr size_t kSlots = 1u << 15;
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kTomb = 1;

struct State {
    bool armed;
    bool sticky;
    bool overflow;
    long fail_at;
    long seq;
    long live;
    long used;  // slots not empty (live + tombstones)
    size_t live_bytes;
    Counts c;
    uintptr_t slot[kSlots];
    size_t bytes[kSlots];  // size asked for the block in slot[i]
};

State g;  // zero-initialised, no constructor: usable before main

// The library's own threads (stream feeders, prefetch workers) allocate and
// free beside the test's: the table and the counts are changed under one
// spin lock (a mutex might allocate).
std::atomic_flag busy = ATOMIC_FLAG_INIT;
struct Held {
    Held() {
        while (busy.test_and_set(std::memory_order_acquire)) {}
    }
    ~Held() { busy.clear(std::memory_order_release); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

inline size_t hash(uintptr_t p) {
    return (size_t)((p >> 4) * 0x9E3779B97F4A7C15ull) & (kSlots - 1);
}

void track(void *p, size_t n) {
    if (!p) return;
    if (g.used + 1 >= (long)kSlots) {
        g.overflow = true;
        return;
    }
    uintptr_t key = (uintptr_t)p;
    size_t i = hash(key);
    while (g.slot[i] != kEmpty && g.slot[i] != kTomb) i = (i + 1) & (kSlots - 1);
    if (g.slot[i] == kEmpty) g.used++;
    g.slot[i] = key;
    g.bytes[i] = n;
    g.live_bytes += n;
    g.live++;
}

// Removes p; returns whether it was tracked.
bool untrack(const void *p) {
    if (!p || g.live == 0) return false;
    uintptr_t key = (uintptr_t)p;
    for (size_t i = hash(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), n++) {
        if (g.slot[i] == kEmpty) return false;
        if (g.slot[i] == key) {
            g.slot[i] = kTomb;
            g.live_bytes -= g.bytes[i];
            g.live--;
            return true;
        }
    }
    return false;
}

bool find(const void *p) {
    if (!p || g.live == 0) return false;
    uintptr_t key = (uintptr_t)p;
    for (size_t i = hash(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), n++) {
        if (g.slot[i] == kEmpty) return false;
        if (g.slot[i] == key) return true;
    }
    return false;
}

// Numbers an allocating call; true when this one must fail.
bool next_fails() {
    if (!g.armed) return false;
    g.c.calls++;
    long n = ++g.seq;
    bool fail = g.fail_at > 0 && (n == g.fail_at || (g.sticky && n > g.fail_at));
    if (fail) g.c.failed++;
    return fail;
}

void *do_malloc(size_t n) {
    Held held;
    if (next_fails()) return nullptr;
    void *p = __libc_malloc(n);
    if (g.armed) track(p, n);
    return p;
}

}  // namespace detail

// Under valgrind, memcheck's allocator stands in for these functions, so
// nothing here can count or fail.
bool available() { return !RUNNING_ON_VALGRIND; }

void arm(long fail_at, bool sticky) {
    using namespace detail;
    Held held;
    memset(g.slot, 0, sizeof g.slot);
    g.live = g.used = 0;
    g.live_bytes = 0;
    g.overflow = false;
    g.c = Counts();
    g.seq = 0;
    g.fail_at = fail_at;
    g.sticky = sticky;
    g.armed = true;
}

void disarm() { detail::g.armed = false; }
Counts counts() { return detail::g.c; }
bool fired() { return detail::g.c.failed > 0; }
long live() { return detail::g.live; }
size_t live_bytes() { return detail::g.live_bytes; }
bool is_live(const void *p) {
    detail::Held held;
    return detail::find(p);
}
bool table_overflowed() { return detail::g.overflow; }

Paused::Paused() : was_armed_(detail::g.armed) { detail::g.armed = false; }
Paused::~Paused() { detail::g.armed = was_armed_; }

}  // namespace alloc

extern "C" {

void *malloc(size_t n) noexcept { return alloc::detail::do_malloc(n); }

void *calloc(size_t count, size_t size) noexcept {
    using namespace alloc::detail;
    Held held;
    if (next_fails()) return nullptr;
    void *p = __libc_calloc(count, size);
    if (g.armed) track(p, count * size);
    return p;
}

void *realloc(void *old, size_t n) noexcept {
    using namespace alloc::detail;
    Held held;
    if (old && n == 0) {  // glibc frees the block and returns NULL
        if (g.armed) g.c.frees++;
        untrack(old);
        return __libc_realloc(old, 0);
    }
    if (next_fails()) return nullptr;  // the old block stays as it was
    void *p = __libc_realloc(old, n);
    if (p) {
        bool was_tracked = untrack(old);
        if (g.armed || was_tracked) track(p, n);
    }
    return p;
}

void free(void *p) noexcept {
    using namespace alloc::detail;
    Held held;
    if (g.armed) g.c.frees++;
    untrack(p);
    __libc_free(p);
}

// Counted as one call, whatever glibc's own strdup would do inside.
char *strdup(const char *s) noexcept {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(alloc::detail::do_malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

}  // extern "C"

#else  // VORN_SANITIZED_BUILD

namespace alloc {
bool available() { return false; }
void arm(long, bool) {}
void disarm() {}
Counts counts() { return Counts(); }
bool fired() { return false; }
long live() { return 0; }
size_t live_bytes() { return 0; }
bool is_live(const void *) { return false; }
bool table_overflowed() { return false; }
Paused::Paused() : was_armed_(false) {}
Paused::~Paused() {}
}  // namespace alloc

#endif
