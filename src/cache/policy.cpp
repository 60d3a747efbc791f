/* The layer's decisions, kept apart from its locking and I/O: block
 * arithmetic, when a request continues a read-ahead run, how far a run reads
 * ahead, and how prefetch ranges become fetches. */
#include "cache_internal.h"

#include <stdlib.h>

namespace vcache {

// A start continues the run from one block before next up to the largest of ahead, block and
// kRunGap past it, so small steps back and short skips are tolerated.
bool continues_run(const Run &r, int64_t start, int64_t block) {
    if (r.used == 0) return false;
    int64_t slack = r.ahead > block ? r.ahead : block;
    if (slack < kRunGap) slack = kRunGap;
    // start - next, computed without overflow for any two int64 values.
    __int128 d = (__int128)start - (__int128)r.next;
    return d >= -(__int128)block && d <= (__int128)slack;
}

// Begins at the larger of kFirstAhead and one block, limited by cap, then doubles. Comparing with
// cap / 2 first keeps the doubling from overflowing or passing cap.
int64_t grow_readahead(int64_t ahead, int64_t block, int64_t cap) {
    if (cap < block) cap = block;
    int64_t first = kFirstAhead > block ? kFirstAhead : block;
    if (ahead < first) return first < cap ? first : cap;
    if (ahead > cap / 2) return cap;
    return ahead * 2;
}

bool run_is_dense(int64_t asked, int64_t span, int64_t requests, int64_t bdp) {
    if (span <= 0) return true;
    if ((__int128)asked * 2 >= (__int128)span) return true;
    return requests > 1 && bdp > 0 && (span - asked) / (requests - 1) <= bdp;
}

int64_t at_least_link(int64_t size, int64_t block, int64_t cap, int64_t bdp) {
    if (bdp <= 0 || size / 2 >= bdp) return size;
    return bdp > cap / 2 ? cap : ((2 * bdp + block - 1) & ~(block - 1));
}

int64_t run_readahead(const Run &run, int64_t span, int64_t block, int64_t cap, int64_t bdp) {
    if (!run_is_dense(run.asked, span, run.requests, bdp)) return 0;
    int64_t next = grow_readahead(run.ahead, block, cap);
    // A run that reads little of what it spans (member headers, a few
    // pages per region) but is read through: each of its fetches costs a
    // round trip for its few bytes, so it grows four times as fast, and
    // the first already brings what the link carries in two.
    if (span > 0 && (__int128)run.asked * 2 < (__int128)span) {
        if (cap < block) cap = block;
        if (run.ahead > 0) next = run.ahead > cap / 4 ? cap : run.ahead * 4;
        next = at_least_link(next, block, cap, bdp);
    }
    return next;
}

int64_t block_index(int64_t offset, int shift) { return offset < 0 ? -1 : offset >> shift; }

int64_t block_first_byte(int64_t index, int shift) {
    if (index > (INT64_MAX >> shift)) return INT64_MAX;
    return index << shift;
}

// The test is >= because index + 1 is what gets shifted. With shift 12, block 2 ends at (3 << 12)
// - 1 = 12287.
int64_t block_last_byte(int64_t index, int shift) {
    if (index >= (INT64_MAX >> shift)) return INT64_MAX;
    return ((index + 1) << shift) - 1;
}

bool keepable(int status, int64_t entity_length, int64_t content_length, int64_t range_start,
              int64_t range_end, int64_t start, int64_t end) {
    return status == 206 && entity_length > 0 && range_start == start && range_end >= range_start &&
           range_end <= end && range_end < entity_length &&
           (content_length < 0 || content_length == range_end - range_start + 1);
}

bool keeps_ranges(int status, int64_t entity_length, int64_t content_length, int64_t range_start,
                  int64_t range_end, int64_t first, int64_t last, int64_t total) {
    return status == 206 && entity_length > 0 && content_length == total && range_start == first &&
           range_end == last && last < entity_length;
}

bool note_stride(Stride &s, int64_t start, int64_t len, int64_t block) {
    if (s.reads > 0 && start >= s.last && start - s.last < s.len + block) {
        // More of the same read (the rest of a header, say).
        const int64_t end = start + len - s.last;
        if (end > s.len) s.len = end;
        return false;
    }
    const int64_t d = s.reads > 0 ? start - s.last : 0;
    int64_t lo = s.lo > 0 && s.lo < d ? s.lo : d, hi = s.hi > d ? s.hi : d;
    const int64_t longest = len > s.len ? len : s.len;
    const bool steady =
        s.reads > 0 && d >= 2 * block && d / kStrideRatio >= longest && hi - lo <= kStrideJitter;
    if (steady) {
        s.reads++;
        s.lo = lo;
        s.hi = hi;
        s.len = longest;
    } else {
        s = Stride{start, 0, len, 0, 0, 1, 0, 0, s.gen};
    }
    s.last = start;
    return steady;
}

int32_t next_guess(int32_t k) {
    if (k <= 0) return kFirstGuess;
    return k > kMaxGuess / kGuessGrowth ? kMaxGuess : k * kGuessGrowth;
}

size_t range_groups(size_t n, int64_t blocks, int64_t block, int32_t parallel) {
    if (n == 0) return 0;
    size_t g = (n + kMaxRanges - 1) / kMaxRanges;
    const __int128 bytes = (__int128)blocks * block;
    __int128 by_size = (bytes + kGroupBytes - 1) / kGroupBytes;
    if (by_size > parallel) by_size = parallel;
    if (by_size > (__int128)n) by_size = (__int128)n;
    return by_size > (__int128)g ? (size_t)by_size : g;
}

int64_t first_window(int64_t start, int shift) {
    int64_t block = int64_t(1) << shift;
    int64_t first = block_index(start, shift);
    int64_t last =
        block_index(start > INT64_MAX - (block - 1) ? INT64_MAX : start + (block - 1), shift);
    return (last - first + 1) << shift;
}

int64_t first_horizon(int64_t start, int64_t length, int64_t block) {
    const int64_t near = kTailReach + block;
    if (length > start && start >= 0 && length - start <= near) return length;
    return start < INT64_MAX ? start + 1 : start;
}

int64_t through_tail(int64_t last, int64_t length, int shift, int64_t cap, bool run) {
    if (length <= 0 || last < 0) return last;
    const int64_t end = block_index(length - 1, shift);
    if (last >= end) return end;
    const int64_t block = int64_t(1) << shift;
    if (cap < block) cap = block;
    int64_t floor = run ? kInnerRead : kTailReach;
    if (floor > cap) floor = cap;
    const __int128 rest = ((__int128)(end - last)) << shift;
    return rest <= (__int128)floor ? end : last;
}

int64_t grow_window(int64_t size, int64_t block, int64_t cap, int64_t bdp, int64_t given) {
    if (cap < block) cap = block;
    if (given < kSkipReach) {
        // Not a run yet: a forward skip the core reads through, then a
        // read like the one before it.
        int64_t reach = (kSkipReach + given + block - 1) & ~(block - 1);
        return reach < cap ? reach : cap;
    }
    int64_t next = size < block ? block : size > cap / 4 ? cap : size * 4;
    return at_least_link(next, block, cap, bdp);
}

bool is_run(int64_t given) { return given >= kSkipReach; }

int64_t run_lead(int64_t bdp, int64_t cap) {
    int64_t lead = bdp > INT64_MAX / 2 ? INT64_MAX : 2 * bdp;
    if (lead < 2 * kInnerRead) lead = 2 * kInnerRead;
    return lead < cap ? lead : cap > kInnerRead ? cap : kInnerRead;
}

bool opens_next(int64_t arrived, int64_t size, bool run) { return run && arrived * 2 >= size; }

bool drain_rest(int64_t rest, int64_t floor, double rate, double open_seconds) {
    if (rest <= 0) return true;
    // A small rest is finished unless the body is seen to come slower than
    // a new request would bring it (a server dripping its bytes).
    if (rest <= floor &&
        (rate <= 0 || (double)rest <= rate * (open_seconds > 1 ? open_seconds : 1)))
        return true;
    return rate > 0 && (double)rest <= rate * open_seconds;
}

static int by_first(const void *a, const void *b) {
    const Span *x = static_cast<const Span *>(a), *y = static_cast<const Span *>(b);
    return x->first < y->first   ? -1
           : x->first > y->first ? 1
                                 : (x->last < y->last ? -1 : x->last > y->last);
}

// out needs room for n spans, since the valid ranges are all written there before being sorted and
// merged in place.
size_t coalesce(const vorn_cache_range *ranges, size_t n, int64_t gap, int shift, Span *out) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (ranges[i].length <= 0 || ranges[i].offset < 0) continue;
        int64_t last_byte = ranges[i].length - 1 > INT64_MAX - ranges[i].offset
                                ? INT64_MAX
                                : ranges[i].offset + (ranges[i].length - 1);
        out[k++] = Span{block_index(ranges[i].offset, shift), block_index(last_byte, shift)};
    }
    if (k == 0) return 0;
    qsort(out, k, sizeof *out, by_first);
    // The blocks between two spans less than gap bytes apart are fetched
    // too: cheaper than another round trip.
    size_t m = 0;
    for (size_t i = 1; i < k; i++) {
        Span &cur = out[m];
        __int128 between = (__int128)out[i].first - (__int128)cur.last - 1;  // whole blocks between
        // between is zero for adjacent spans and negative for overlapping ones. With shift 12 and
        // gap 10000, two blocks between (8192 bytes) are bridged, three (12288) are not.
        if (between <= 0 || (gap > 0 && (between << shift) < gap)) {
            // Spans are sorted by first, so a later one can end inside cur; last must not shrink
            // then.
            if (out[i].last > cur.last) cur.last = out[i].last;
        } else {
            out[++m] = out[i];
        }
    }
    return m + 1;
}

}  // namespace vcache
