// Scans of an index, read ahead through the cache layer. A point lookup
// reads one child of each interior page on its way down; a scan reads the
// children of an interior page one after the other. Once a file's reads
// show that (child i, then child i + 1), the pages the scan will read next
// are known from the interior pages: the rest of that page's children, and
// below an interior child every leaf under it and under the children after
// it. They are asked of the layer in growing windows, each one prefetch,
// which fetches pages close together as one range and the rest several at
// once, where SQLite would have asked for them one after the other.
//
// Only index b-trees are planned so: a table's rows are mostly written in
// key order, so its scan is a forward run through the file, prefetched on
// the same thread window after window as it goes (follow_run).
#include "btree_pages.h"
#include "sqlite_internal.h"

#include <stdlib.h>
#include <string.h>

namespace vsql {

// An interior page SQLite read, its children, and which of them it read
// last.
struct WatchedPage {
    uint32_t pgno;  // 0 = unused
    int32_t n;
    int32_t last;   // index of the child read last, -1 = none yet
    bool expanded;  // its scan was planned
    uint32_t *child;
};

constexpr int kWatched = 16;

// A window of a forward run given to the prefetch threads: pages [from, to)
// as job.
struct RunWindow {
    uint32_t from, to;
    uint64_t job;
};
// Windows remembered: more than are ever in flight at once.
constexpr int kRunJobs = 4;

// The interior pages watched, and the scan under way: the pages it will
// read, in its order (plan), how many of them were asked for (fetched) and
// read (pos), the size of the last window asked for, and every page
// prefetched for it, sorted (ahead).
struct ScanWatch {
    WatchedPage pages[kWatched];
    int next;  // the entry to take next
    uint32_t *plan;
    int nplan, fetched, pos, window;
    int later;           // plan[later..fetched) went to the prefetch thread
    uint64_t later_job;  // as that job
    uint32_t *ahead;
    int nahead;
    // A forward run through a table's leaves: the page after the last one
    // read, how many were read in a row, and the pages [run_from, run_to)
    // prefetched ahead of it, the last window run_window pages, the last
    // windows' jobs.
    uint32_t run_next;
    int run_count;
    uint32_t run_from, run_to;
    int run_window;
    RunWindow run_jobs[kRunJobs];
    int run_last;  // the entry of run_jobs to take next
};

namespace {

// A scan's pages are asked for in windows: kFirstWindow pages, then four
// times the last each time the reader is half-way through what was asked,
// up to scan_cap pages in all. A short range scan costs a few pages more
// than it reads; a long one is fetched in few large batches, which the
// layer coalesces and fetches several at once.
constexpr int kFirstWindow = 8;
constexpr int64_t kMaxScanBytes = 16 << 20;

// A scan's windows and plan: at most kMaxScanBytes, and at most a quarter
// of the layer's budget, so the window being read and two more in flight
// fit in it together.
int scan_cap(const File *p) {
    const int64_t bytes = p->budget / 4 < kMaxScanBytes ? p->budget / 4 : kMaxScanBytes;
    return bytes / p->page_size > 0 ? int(bytes / p->page_size) : 1;
}

int by_number(const void *a, const void *b) {
    uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y;
}

// Prefetches n pages, here (now) or on the file's prefetch thread, and
// notes them as read ahead.
void prefetch_pages(File *p, const uint32_t *pages, int n, bool now, uint64_t *job) {
    ScanWatch *w = p->scan;
    if (n > 2 * scan_cap(p) - w->nahead) n = 2 * scan_cap(p) - w->nahead;
    if (n <= 0) return;
    vorn_cache_range *r = static_cast<vorn_cache_range *>(malloc(sizeof *r * size_t(n)));
    if (r == nullptr) return;
    for (int i = 0; i < n; ++i) r[i] = {int64_t(pages[i] - 1) * p->page_size, p->page_size};
    if (now) {
        // A prefetch that fails leaves the pages to be read when SQLite asks.
        (void)prefetch_ranges(&p->transport, p->url, p->headers, p->nheaders, r, size_t(n));
        free(r);
    } else {
        (void)prefetch_later(p, r, size_t(n), true, job);
    }
    memcpy(w->ahead + w->nahead, pages, sizeof(uint32_t) * size_t(n));
    w->nahead += n;
    qsort(w->ahead, size_t(w->nahead), sizeof(uint32_t), by_number);
}

bool read_page(File *p, uint32_t pgno, unsigned char *buf) {
    const int64_t off = int64_t(pgno - 1) * p->page_size;
    size_t got = 0;
    while (got < size_t(p->page_size)) {
        size_t n = 0;
        if (vorn_read_at(p->h, off + int64_t(got), buf + got, size_t(p->page_size) - got, &n) !=
                VORN_OK ||
            n == 0)
            return false;
        got += n;
    }
    return true;
}

bool is_interior(PageKind k) {
    return k == PageKind::kIndexInterior || k == PageKind::kTableInterior;
}

// Asks for the scan's next window of pages: here when the reader wants its
// first page next (so it finds it in the layer being fetched, or in), else
// on the prefetch thread, while the reader goes through the window before.
void fetch_window(File *p, bool now) {
    ScanWatch *w = p->scan;
    const int cap = scan_cap(p);
    w->window = w->window == 0 ? kFirstWindow : w->window > cap / 4 ? cap : w->window * 4;
    int n = w->nplan - w->fetched < w->window ? w->nplan - w->fetched : w->window;
    if (n <= 0) return;
    prefetch_pages(p, w->plan + w->fetched, n, now, &w->later_job);
    if (!now) w->later = w->fetched;
    w->fetched += n;
}

// SQLite read page pgno: when it is the scan's next, the scan moves on, and
// its next window is asked for once half of the last one is read. A reader
// that leaves out more than kSkipped of the scan's pages is not reading
// them all (rows of a table looked up by an index): its plan ends at what
// was asked for.
constexpr int kSkipped = 2;
void advance(File *p, uint32_t pgno) {
    ScanWatch *w = p->scan;
    int k = w->pos;
    while (k < w->fetched && w->plan[k] != pgno) ++k;
    if (k == w->fetched) return;
    if (k > w->pos + kSkipped) {  // not a scan of every page: ask for no more
        w->nplan = w->fetched;
        return;
    }
    w->pos = k + 1;
    if (w->fetched < w->nplan && w->fetched - w->pos <= w->window / 2) fetch_window(p, false);
}

// Plans the scan that read child i of e (a page of the given kind): the
// leaves it reads next, in order. They are the children after it, or under
// an interior child, the leaves below it and below the children after it,
// found level by level (each interior level is prefetched whole, being
// small beside the leaves under it). The first window is asked for at once.
void plan_scan(File *p, const WatchedPage &e, int i, PageKind kind) {
    ScanWatch *w = p->scan;
    const int cap = scan_cap(p);
    if (w->plan == nullptr)
        w->plan = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(cap)));
    if (w->ahead == nullptr)
        w->ahead = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(cap) * 2));
    uint32_t *below = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(cap)));
    unsigned char *buf = static_cast<unsigned char *>(malloc(size_t(p->page_size)));
    if (w->plan == nullptr || w->ahead == nullptr || below == nullptr || buf == nullptr) {
        free(below);
        free(buf);
        w->nplan = w->fetched = w->pos = 0;
        return;
    }
    // A scan that read its last plan to the end goes on at the window it
    // had reached (a count crossing from one subtree to the next).
    const bool goes_on = w->nplan > 0 && w->pos >= w->nplan;
    w->nahead = 0;
    uint32_t *level = w->plan;
    bool interior = is_interior(kind);
    int n = 0;
    for (int j = interior ? i : i + 1; j < e.n && n < cap; ++j) level[n++] = e.child[j];
    exact_reads(p, true);
    while (interior && n > 0) {
        uint64_t none = 0;
        prefetch_pages(p, level, n, true, &none);  // read at once, below
        int m = 0;
        for (int j = 0; j < n && m < cap; ++j) {
            if (!read_page(p, level[j], buf)) break;
            int got = interior_children(buf, p->page_size, level[j], below + m, cap - m);
            if (got > 0) m += got;
        }
        memcpy(level, below, sizeof(uint32_t) * size_t(m));
        n = m;
        // The b-tree is balanced: one page tells the kind of its level.
        interior = n > 0 && read_page(p, level[0], buf) &&
                   is_interior(page_kind(buf, p->page_size, level[0]));
    }
    exact_reads(p, false);
    free(below);
    free(buf);
    w->nplan = n;
    w->fetched = w->pos = 0;
    w->later = 0;
    if (!goes_on) w->window = 0;
    fetch_window(p, true);
}

// A table's leaves read in file order (its rows were written in key
// order): once kRunPages of them came one after the other (skipping at
// most kRunSkip pages between), the pages after them are prefetched on the
// prefetch threads in windows of kRunFirst pages growing four times up to
// scan_cap. Two windows are kept in flight: the next is asked for once
// the reader is within two of them of the end of what was asked (as soon
// as the window it waited for is in), so the next request is out while
// the window before it still arrives and the link does not wait for it.
constexpr int kRunPages = 8, kRunSkip = 16, kRunFirst = 256;

int next_run_window(const File *p) {
    const int last = p->scan->run_window, cap = scan_cap(p);
    return last == 0 ? kRunFirst : last > cap / 4 ? cap : last * 4;
}

void follow_run(File *p, uint32_t pgno) {
    ScanWatch *w = p->scan;
    if (pgno >= w->run_next && pgno <= w->run_next + kRunSkip) {
        w->run_count++;
    } else if (pgno < w->run_from || pgno >= w->run_to) {
        w->run_count = 1;
        w->run_from = w->run_to = 0;
        w->run_window = 0;
    }
    w->run_next = pgno + 1;
    if (w->run_count < kRunPages) return;
    if (w->run_to == 0) w->run_from = w->run_to = pgno + 1;
    for (int next = next_run_window(p); int64_t(w->run_to) - pgno <= 2 * int64_t(next);
         next = next_run_window(p)) {
        if (p->length >= 0 && int64_t(w->run_to - 1) * p->page_size >= p->length) return;
        vorn_cache_range *r = static_cast<vorn_cache_range *>(malloc(sizeof *r));
        if (r == nullptr) return;
        *r = {int64_t(w->run_to - 1) * p->page_size, int64_t(next) * p->page_size};
        uint64_t job = 0;
        if (!prefetch_later(p, r, 1, false, &job)) return;  // two in flight already
        w->run_jobs[w->run_last] = RunWindow{w->run_to, w->run_to + uint32_t(next), job};
        w->run_last = (w->run_last + 1) % kRunJobs;
        w->run_to += uint32_t(next);
        w->run_window = next;
    }
}

// Enters interior page pgno, read into page, as watched.
void watch_interior(ScanWatch *w, const unsigned char *page, int page_size, uint32_t pgno) {
    for (WatchedPage &e : w->pages)
        if (e.pgno == pgno) {  // read again (another query): its scan starts anew
            e.last = -1;
            e.expanded = false;
            return;
        }
    const int cap = page_size / 4 + 1;
    uint32_t *child = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(cap)));
    if (child == nullptr) return;
    int n = interior_children(page, page_size, pgno, child, cap);
    if (n <= 0) {
        free(child);
        return;
    }
    WatchedPage &e = w->pages[w->next];
    w->next = (w->next + 1) % kWatched;
    free(e.child);
    e = WatchedPage{pgno, n, -1, false, child};
}

}  // namespace

void watch_page(File *p, const unsigned char *page, int64_t off, int amt) {
    if (!p->layered) return;
    if (off == 0 && p->page_size == 0) p->page_size = header_page_size(page, size_t(amt));
    if (p->page_size == 0 || amt != p->page_size || off % p->page_size != 0) return;
    if (p->scan == nullptr) {
        p->scan = static_cast<ScanWatch *>(calloc(1, sizeof(ScanWatch)));
        if (p->scan == nullptr) return;
    }
    const uint32_t pgno = uint32_t(off / p->page_size + 1);
    const PageKind kind = page_kind(page, p->page_size, pgno);
    advance(p, pgno);
    if (kind == PageKind::kTableLeaf) follow_run(p, pgno);
    for (WatchedPage &e : p->scan->pages) {
        if (e.pgno == 0) continue;
        if (e.last >= 0 && e.last + 1 < e.n && e.child[e.last + 1] == pgno) {
            e.last++;
            if (!e.expanded) {
                e.expanded = true;
                plan_scan(p, e, e.last, kind);
            }
            break;
        }
        int j = 0;
        while (j < e.n && e.child[j] != pgno) ++j;
        if (j < e.n) {
            e.last = j;
            break;
        }
    }
    if (kind == PageKind::kIndexInterior) watch_interior(p->scan, page, p->page_size, pgno);
}

bool prepare_read(File *p, int64_t off) {
    ScanWatch *w = p->scan;
    if (w == nullptr || p->page_size == 0 || off % p->page_size != 0) return false;
    const uint32_t pgno = uint32_t(off / p->page_size + 1);
    if (pgno >= w->run_from && pgno < w->run_to) {
        for (const RunWindow &r : w->run_jobs)
            if (r.job != 0 && pgno >= r.from && pgno < r.to) wait_job(p, r.job);
        return true;
    }
    if (w->nahead == 0) return false;
    if (bsearch(&pgno, w->ahead, size_t(w->nahead), sizeof(uint32_t), by_number) == nullptr)
        return false;
    for (int k = w->later > w->pos ? w->later : w->pos; k < w->fetched; ++k)
        if (w->plan[k] == pgno) {
            wait_job(p, w->later_job);
            break;
        }
    return true;
}

void exact_reads(File *p, bool on) {
    // A read wanting more than the bypass skips the cache; the handle's own
    // bypass follows its refill size.
    if (p->refill > 0) vorn_set_large_read_bypass(p->h, on ? 1 : size_t(p->refill));
}

void free_watch(File *p) {
    if (p->scan == nullptr) return;
    for (WatchedPage &e : p->scan->pages) free(e.child);
    free(p->scan->plan);
    free(p->scan->ahead);
    free(p->scan);
    p->scan = nullptr;
}

}  // namespace vsql
